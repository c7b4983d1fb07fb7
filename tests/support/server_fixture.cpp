/*
 * Prepares a server for a test, tells when it is ready and brings its responses into a comparable
 * form. yaml_config makes the text that start_server's process reads through -f, and starting does
 * not wait, so a test calls one of the two waiting functions next. Listening sockets are found by
 * matching inode numbers from /proc, which opens no connection. For responses, split_response cuts
 * off the head, mask_date removes its one changing value, and document_head builds the text to
 * compare it with.
 */
#include "support/server_fixture.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace tolvar::test {

// Without hosts the empty map is written out, because a bare "hosts:" would be a YAML null. Keys
// and paths go between double quotes without escaping, so they must hold no quote or backslash.
std::string yaml_config(const std::vector<HostEntry>& hosts, const std::string& loglevel) {
  std::string yaml = hosts.empty() ? "hosts: {}\n" : "hosts:\n";
  for (const HostEntry& host : hosts) {
    yaml += "  \"" + host.key + "\":\n";
    yaml += "    root: \"" + host.root.string() + "\"\n";
    if (!host.authfile.empty()) yaml += "    authfile: \"" + host.authfile.string() + "\"\n";
  }
  yaml += "ssl: {}\n";
  yaml += "loglevel: " + loglevel + "\n";
  return yaml;
}

// Returns once the process is spawned, before it need be listening. The caller owns the process,
// and destroying the object kills it.
std::unique_ptr<ServerProcess> start_server(const std::filesystem::path& config,
                                            const std::filesystem::path& working_directory) {
  return std::make_unique<ServerProcess>(
      tolvar_binary(), std::vector<std::string>{"-f", config.string()}, working_directory);
}

namespace {

// The inodes of the sockets listening on all IPv4 interfaces at `port`. Lines
// of /proc/net/tcp read "sl local_address rem_address st ... inode", addresses
// in hex; state 0A is LISTEN.
std::vector<std::string> listening_inodes(std::uint16_t port) {
  std::array<char, 16> local{};
  std::snprintf(local.data(), local.size(), "00000000:%04X", static_cast<unsigned>(port));
  std::vector<std::string> inodes;
  std::istringstream lines(read_file("/proc/net/tcp"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth field, so those before it are read just to reach it. The heading line
    // needs no special case, since its second word never equals an address.
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (address == local.data() && state == "0A") inodes.push_back(inode);
  }
  return inodes;
}

}  // namespace

bool is_listening(std::uint16_t port) {
  return !listening_inodes(port).empty();
}

bool process_listens_on(pid_t pid, std::uint16_t port) {
  const std::vector<std::string> listening = listening_inodes(port);
  // The sockets the process holds, from its descriptor links "socket:[N]".
  std::error_code error;
  // If the process is gone, opening the directory sets `error` and the loop has nothing to visit,
  // so the answer is false.
  const std::filesystem::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, error)) {
    // A descriptor closed since it was listed gives an empty target, which the prefix test skips.
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    // Drops the 8 characters of "socket:[" and the final "]": "socket:[12345]" has 14 characters,
    // so 14 - 9 = 5 are taken from position 8.
    const std::string inode = target.substr(8, target.size() - 9);
    if (std::find(listening.begin(), listening.end(), inode) != listening.end()) return true;
  }
  return false;
}

bool wait_until_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The time is checked before the probe, so a limit of zero returns false without connecting.
  while (std::chrono::steady_clock::now() < end) {
    if (port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (is_listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

SplitResponse split_response(const std::string& bytes) {
  // The first blank line ends the head, so a body may contain others. With none, all bytes count
  // as head, which keeps a cut-off response visible in a comparison.
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return {bytes, ""};
  return {bytes.substr(0, end + 4), bytes.substr(end + 4)};
}

std::string mask_date(const std::string& head) {
  // The leading line break ties the match to the start of a header line, so a name that merely
  // ends in "Date" is not taken.
  constexpr std::string_view key = "\r\nDate: ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return head;
  const std::size_t start = at + key.size();
  const std::size_t end = head.find("\r\n", start);
  if (end == std::string::npos) return head;
  const std::string_view date = std::string_view(head).substr(start, end - start);
  // "Sun, 06 Nov 1994 08:49:37 GMT": English names, two-digit fields.
  constexpr std::string_view form = "Www, 00 Mmm 0000 00:00:00 GMT";
  constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun";
  constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  if (date.size() != form.size()) return head;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = date[i];
    const bool ok = form[i] == '0' ? c >= '0' && c <= '9'
                    : form[i] == 'W' || form[i] == 'M' || form[i] == 'w' || form[i] == 'm'
                        ? std::isalpha(static_cast<unsigned char>(c)) != 0
                        : c == form[i];
    if (!ok) return head;
  }
  // Names are three letters and a space, hence steps of 4: "Tue" is found at 4, and the last day
  // at 24, where 24 + 3 just reaches the list's 27 characters.
  const auto listed = [](std::string_view list, std::string_view name) {
    for (std::size_t i = 0; i + 3 <= list.size(); i += 4) {
      if (list.substr(i, 3) == name) return true;
    }
    return false;
  };
  if (!listed(days, date.substr(0, 3)) || !listed(months, date.substr(8, 3))) return head;
  return head.substr(0, start) + "<date>" + head.substr(end);
}

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // Two digits a byte, high half first: 0xa3 becomes "a3".
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0f];
  }
  return hex;
}

// Header order, spelling and the closing blank line all count, as the result is meant for
// whole-text comparison with a head from split_response after mask_date. The ETag is the quoted
// SHA-256 of the content, and for "abc" the length line says 3. A test file needs the modification
// time written here.
std::string document_head(std::string_view content, std::string_view content_type) {
  return "HTTP/1.1 200 OK\r\n"
         "Server: tolvar/2\r\n"
         "Date: <date>\r\n"
         "Connection: close\r\n"
         "Content-Length: " +
         std::to_string(content.size()) +
         "\r\n"
         "ETag: \"" +
         sha256_hex(std::string(content)) +
         "\"\r\n"
         "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
         "Content-Type: " +
         std::string(content_type) + "\r\n\r\n";
}

}  // namespace tolvar::test
