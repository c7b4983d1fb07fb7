/*
 * Serves one TLS port: each connection gets an SSL object from one shared context and is marked as
 * needing a handshake. A TlsSetupError thrown while the context is built reaches run_listener_job,
 * which reports it like a port that cannot be opened. After that the ConnectionLoop takes over the
 * socket and the settings and runs until it ends.
 */
#include "server/tls_listener.hpp"

#include <openssl/err.h>

#include "server/listener_job.hpp"
#include "server/request_handler.hpp"
#include "server/tls_transport.hpp"

namespace tolvar {

std::unique_ptr<ConnectionLoop> make_tls_loop(Socket listener, const std::string& port_text,
                                              TlsContext context) {
  PortSettings settings;
  settings.port_text = port_text;
  settings.default_port = "443";
  settings.handshake = true;
  // The lambda's own reference keeps the context alive as long as the settings hold the lambda.
  settings.make_transport = [context =
                                 std::move(context)](Socket socket) -> std::unique_ptr<Transport> {
    ERR_clear_error();
    TlsConnectionPtr connection(SSL_new(context.get()));
    if (!connection) {
      ERR_clear_error();
      // Null tells the loop that no transport could be made; the connection closes when the
      // `socket` parameter goes away.
      return nullptr;
    }
    return std::make_unique<TlsTransport>(std::move(socket), std::move(connection));
  };
  settings.handler = [](std::string_view bytes, std::string_view default_port,
                        std::string_view listener_port) {
    return handle_request(bytes, default_port, listener_port);
  };
  return std::make_unique<ConnectionLoop>(std::move(listener), std::move(settings));
}

void run_tls_server(std::uint64_t port, const std::string& port_text) {
  // The port opens only once its TLS settings are known to work.
  TlsContext context = make_tls_context(port, CONFIG);
  make_tls_loop(open_listening_socket(port), port_text, std::move(context))->run();
}

void run_tls_listener_job(std::string port_text) {
  run_listener_job("Listening on ssl port: ", port_text, run_tls_server);
}

}  // namespace tolvar
