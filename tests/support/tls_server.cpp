/*
 * Writes server configurations as YAML and probes a TLS port until the server behind it answers.
 */
#include "support/tls_server.hpp"

#include <thread>

#include "support/tls_support.hpp"

namespace tolvar::test {

std::string yaml_tls_config(const std::vector<HostEntry>& hosts,
                            const std::vector<TlsPortEntry>& ssl, const std::string& loglevel) {
  // An empty table is written as {}, since a bare key would mean null in YAML.
  std::string yaml = hosts.empty() ? "hosts: {}\n" : "hosts:\n";
  for (const HostEntry& host : hosts) {
    yaml += "  \"" + host.key + "\":\n";
    yaml += "    root: \"" + host.root.string() + "\"\n";
    if (!host.authfile.empty()) yaml += "    authfile: \"" + host.authfile.string() + "\"\n";
  }
  yaml += ssl.empty() ? "ssl: {}\n" : "ssl:\n";
  for (const TlsPortEntry& entry : ssl) {
    yaml += "  " + std::to_string(entry.port) + ":\n";
    yaml += "    key: \"" + entry.key.string() + "\"\n";
    yaml += "    cert: \"" + entry.cert.string() + "\"\n";
  }
  yaml += "loglevel: " + loglevel + "\n";
  return yaml;
}

bool wait_until_tls_serves(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The limit is checked between attempts only, so one slow attempt can outlast it.
  while (std::chrono::steady_clock::now() < end) {
    Socket socket = connect_with_timeout(port, std::chrono::seconds(5));
    if (socket) {
      TlsClient client(std::move(socket));
      // Once connected, the result is final: a failed handshake or write is not tried again.
      if (!client.handshake()) return false;
      if (!client.write_all("GET / HTTP/1.1\r\nHost: probe\r\n\r\n")) return false;
      // read_all returns when the server closes or five seconds pass without data.
      return client.read_all().starts_with("HTTP/1.1 ");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tolvar::test
