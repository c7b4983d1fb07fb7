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
#include "server/request_handler.hpp"
#include "server/tls_transport.hpp"
#include "utils/ports.hpp"

namespace tolvar {

namespace {

void report_listener_failure(const std::string& port_text, const std::string& reason) {
  // One write, so messages of listeners failing together do not mix.
  const std::string line = "tolvar: cannot listen on port " + port_text + ": " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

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
  log_info([&] { return "Listening on ssl port: " + port_text; });
  const std::optional<std::uint64_t> port = parse_port_text(port_text);
  if (!port) {
    report_listener_failure(port_text,
                            "not a port number (an optional \"+\" and decimal digits only)");
    return;
  }
  try {
    run_ssl_server(*port);
  } catch (const std::exception& error) {
    report_listener_failure(port_text, error.what());
  }
}

}  // namespace tolvar
