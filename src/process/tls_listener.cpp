#include "process/tls_listener.hpp"

#include <openssl/err.h>

#include <memory>
#include <optional>
#include <thread>

#include "http3/http3_endpoint.hpp"
#include "log/access_log.hpp"
#include "log/log.hpp"
#include "net/socket.hpp"
#include "net/tls_context.hpp"
#include "net/tls_transport.hpp"
#include "process/inherited_sockets.hpp"
#include "process/lifecycle.hpp"
#include "process/listener_job.hpp"

namespace tolvar {

namespace {

// The HTTP/3 side of a port with "http3": its endpoint, made (socket bound,
// pairs loaded) before the TCP side opens, so that a port whose HTTP/3
// cannot start does not open at all.
std::unique_ptr<Http3Endpoint> make_http3_endpoint(std::uint64_t port,
                                                   const std::string& port_text) {
  TlsPortSettings tls = tls_port_settings(port, CONFIG);
  if (!tls.ssl.http3) return nullptr;
  const PortConfig* entry = port_config(CONFIG, port_text);
  Http3PortSettings settings;
  settings.port = port;
  settings.port_text = port_text;
  settings.address = entry != nullptr ? entry->address : std::string();
  settings.tls = std::move(tls);
  settings.access_log = process_access_log();
  return std::make_unique<Http3Endpoint>(std::move(settings));
}

}  // namespace

void run_tls_server(std::uint64_t port, const std::string& port_text) {
  // The port opens only once its TLS settings are known to work.
  TlsContext context = make_tls_context(port, CONFIG);
  std::unique_ptr<Http3Endpoint> http3 = make_http3_endpoint(port, port_text);
  PortSettings settings = served_port_settings(port_text, "443");
  settings.handshake = true;
  settings.make_transport = [context =
                                 std::move(context)](Socket socket) -> std::unique_ptr<Transport> {
    ERR_clear_error();
    TlsConnectionPtr connection(SSL_new(context.get()));
    if (!connection) {
      ERR_clear_error();
      return nullptr;
    }
    return std::make_unique<TlsTransport>(std::move(socket), std::move(connection));
  };
  Socket listener = open_port_socket(port, port_text);
  log_listening("Listening on ssl port: ", port_text);
  // HTTP/3 runs on its own thread beside the port's loops, and ends with
  // them (the thread is asked to stop and joined when this returns or
  // throws), or as soon as the process stops.
  std::optional<std::jthread> http3_thread;
  if (http3) {
    log_listening("Listening for HTTP/3 on udp port: ", port_text);
    http3_thread.emplace([endpoint = http3.get(), port_text](std::stop_token stop) {
      try {
        endpoint->run(std::move(stop), [] { return lifecycle_stopping(); });
      } catch (const std::exception& error) {
        // The TCP side goes on without it.
        log_warning("HTTP/3 on port " + port_text + " ended: " + error.what());
      }
    });
  }
  serve_port(std::move(listener), port, std::move(settings));
}

void run_tls_listener_job(std::string port_text) {
  run_listener_job(port_text, run_tls_server);
}

}  // namespace tolvar
