#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/server_fixture.hpp"

namespace tolvar::test {

// One entry of the TLS table of a generated YAML configuration.
struct TlsPortEntry {
  std::uint16_t port = 0;
  std::filesystem::path key;
  std::filesystem::path cert;
};

// A YAML configuration with these hosts, this TLS table and the level.
std::string yaml_tls_config(const std::vector<HostEntry>& hosts,
                            const std::vector<TlsPortEntry>& ssl, const std::string& loglevel);

// Waits until 127.0.0.1:port completes a TLS 1.2 handshake and answers a GET
// for "/", at most `limit`. Only connections that are refused are retried, so
// the server sees no failed handshake.
bool wait_until_tls_serves(std::uint16_t port,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tolvar::test
