#include "server/tls_listener.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "lib/limits.hpp"
#include "lib/log.hpp"
#include "lib/thread_pool.hpp"
#include "server/connection.hpp"
#include "server/listener.hpp"
#include "server/listener_job.hpp"
#include "server/request_handler.hpp"
#include "server/tls_transport.hpp"
#include "utils/ports.hpp"

namespace tolvar {

void handle_tls_connection(Socket connection, const TlsContext& context) {
  const Deadline deadline = std::chrono::steady_clock::now() + head_deadline;
  ERR_clear_error();
  SslPtr ssl(SSL_new(context.get()));
  TlsTransport transport(std::move(connection), std::move(ssl));
  if (!transport.handshake(deadline)) {
    log_debug("Not an HTTPS request");
    return;
  }
  serve_connection(transport, "443", deadline,
                   [](std::string_view bytes, std::string_view default_port) {
                     return handle_request(bytes, default_port);
                   });
  ERR_clear_error();
}

void run_ssl_server(std::uint64_t port) {
  // The port opens only once its TLS settings are known to work.
  const TlsContext context = make_tls_context(port, CONFIG);
  const Socket listener = open_listening_socket(port);
  ThreadPool pool(connection_workers);
  run_accept_loop(listener, pool, [&context](Socket connection) -> Job {
    return [connection = std::move(connection), context]() mutable {
      handle_tls_connection(std::move(connection), context);
    };
  });
}

void run_tls_listener_job(std::string port_text) {
  run_listener_job("Listening on ssl port: ", port_text, run_ssl_server);
}

}  // namespace tolvar
