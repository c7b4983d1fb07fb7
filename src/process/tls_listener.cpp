#include "process/tls_listener.hpp"

#include <openssl/err.h>

#include <memory>

#include "net/socket.hpp"
#include "net/tls_context.hpp"
#include "net/tls_transport.hpp"
#include "process/inherited_sockets.hpp"
#include "process/lifecycle.hpp"
#include "process/listener_job.hpp"

namespace tolvar {

void run_tls_server(std::uint64_t port, const std::string& port_text) {
  // The port opens only once its TLS settings are known to work.
  TlsContext context = make_tls_context(port, CONFIG);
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
  serve_port(std::move(listener), port, std::move(settings));
}

void run_tls_listener_job(std::string port_text) {
  run_listener_job(port_text, run_tls_server);
}

}  // namespace tolvar
