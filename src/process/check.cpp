/*
 * Tries out a configuration without opening a port: each port text the hosts use is parsed and,
 * when the port has an SSL record, its TLS contexts are made and dropped again. A failing port
 * adds one error line and the loop goes on, so a single run reports them all. The summary is
 * gathered along the way but handed out only if the status is still 0; warnings alone do not
 * change the status.
 */
#include "process/check.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "config/startup_warnings.hpp"
#include "lib/log_escape.hpp"
#include "net/quic_tls.hpp"
#include "net/tls_context.hpp"
#include "process/listener_job.hpp"
#include "process/ports.hpp"

namespace tolvar {

namespace {

// How a port serves, for the summary: "HTTP" or "TLS (versions, HTTP/2)".
std::string describe_protocols(const SslConfig* ssl) {
  if (ssl == nullptr) return "HTTP";
  std::vector<std::string> parts;
  if (ssl->tls12) parts.emplace_back("TLSv1.2");
  if (ssl->tls13) parts.emplace_back("TLSv1.3");
  if (ssl->http2) parts.emplace_back("HTTP/2");
  if (ssl->http3) parts.emplace_back("HTTP/3");
  std::string text = "TLS (";
  // With TLS 1.2, TLS 1.3 and HTTP/2 on, the result is "TLS (TLSv1.2, TLSv1.3, HTTP/2)".
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
  return text + ")";
}

// The problem that would keep the port from opening, or nullopt.
std::optional<std::string> port_problem(const std::string& port_text, const Config& config) {
  const std::optional<std::uint64_t> port = parse_port_text(port_text);
  if (!port) return "not a port number (an optional \"+\" and decimal digits only)";
  if (*port > 65535) return std::to_string(*port) + " is not a TCP port number (above 65535)";
  // SSL records are keyed by plain decimal text, so the number is turned back into text: a port
  // written "+443" finds the record "443".
  if (!config.ssl.contains(std::to_string(*port))) return std::nullopt;
  try {
    // Only the exception matters here: the returned context is freed at once, and the message of a
    // failure becomes the port's problem.
    make_tls_context(*port, config);
    // HTTP/3 loads the same files with GnuTLS, which may read a file
    // OpenSSL took otherwise.
    const TlsPortSettings tls = tls_port_settings(*port, config);
    if (tls.ssl.http3) QuicTlsContext{tls};
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace

ProgramExit check_configuration(const Config& config) {
  ProgramExit result;
  for (const std::string& warning : startup_warnings(config)) result.err += warning + "\n";
  std::string summary;
  for (const std::string& port_text : config.hosts.ports()) {
    if (const std::optional<std::string> problem = port_problem(port_text, config)) {
      result.status = config_error_status;
      result.err += "tolvar: cannot listen on port " + escape_for_log(port_text) + ": " +
                    escape_for_log(*problem) + "\n";
      continue;
    }
    // port_problem has already parsed this text, so the optional holds a value.
    const std::optional<std::uint64_t> port = parse_port_text(port_text);
    const auto ssl = config.ssl.find(std::to_string(*port));
    const PortConfig* settings = port_config(config, port_text);
    const std::string address =
        settings != nullptr && !settings->address.empty() ? settings->address : "0.0.0.0";
    std::size_t hosts = 0;
    std::string first;  // the host key of the port's fallback host
    for (const auto& [key, host] : config.hosts) {
      // Hosts are matched by port text, not by number: "443" and "+443" are counted apart.
      if (host.port != port_text) continue;
      if (hosts++ == 0) first = key;
    }
    summary += "port " + escape_for_log(port_text) + ": " +
               describe_protocols(ssl == config.ssl.end() ? nullptr : &ssl->second) + " on " +
               address + (settings != nullptr && settings->proxy_protocol ? ", PROXY header" : "") +
               ", " + std::to_string(hosts) + (hosts == 1 ? " host" : " hosts") +
               " (first: " + escape_for_log(first) + ")\n";
  }
  if (config.metrics_port != 0) {
    const std::string& address = config.metrics_address;
    // An IPv6 address gets brackets to keep its colons apart from the port's: "::1" with port 9100
    // gives "[::1]:9100".
    summary += "metrics on " +
               (address.find(':') == std::string::npos ? address : "[" + address + "]") + ":" +
               std::to_string(config.metrics_port) + "/metrics\n";
  }
  if (result.status == 0) {
    const std::string source =
        config.file == "None" ? std::string("command line") : escape_for_log(config.file);
    result.out = source + ": the configuration is valid\n" + summary;
  }
  return result;
}

}  // namespace tolvar
