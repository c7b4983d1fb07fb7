#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar::test {

// One host of a generated YAML configuration.
struct HostEntry {
  std::string key;  // "name:port"
  std::filesystem::path root;
  std::filesystem::path authfile;  // empty: none
};

// A YAML configuration with these hosts, an empty TLS table and the level.
std::string yaml_config(const std::vector<HostEntry>& hosts, const std::string& loglevel);

// Starts the server binary with `-f config` in `working_directory`.
std::unique_ptr<ServerProcess> start_server(const std::filesystem::path& config,
                                            const std::filesystem::path& working_directory);

// Whether some socket listens on TCP port `port` of all IPv4 interfaces
// (read from /proc/net/tcp, without connecting).
bool is_listening(std::uint16_t port);

// Whether the process `pid` itself holds a socket listening on the port (other
// tests running at the same time may listen on it too).
bool process_listens_on(pid_t pid, std::uint16_t port);

// Waits until 127.0.0.1:port accepts a connection, at most `limit`. The
// probing connections reach the server as requests that send nothing; use
// wait_until_listening where they would disturb the log.
bool wait_until_accepts(std::uint16_t port,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));

// Waits until is_listening(port), at most `limit`.
bool wait_until_listening(std::uint16_t port,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));

// The response split at the end of its head ("\r\n\r\n" included in head).
struct SplitResponse {
  std::string head;
  std::string body;
};
SplitResponse split_response(const std::string& bytes);

// The head with its Date value replaced by "<date>" when it has the HTTP date
// form; left as it is otherwise, so a comparison shows the fault.
std::string mask_date(const std::string& head);

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);

// The head of a 200 for a document of `content` last modified at 784887151
// (Tue, 15 Nov 1994 08:12:31 GMT), its Date masked as mask_date masks it.
std::string document_head(std::string_view content, std::string_view content_type);

}  // namespace tolvar::test
