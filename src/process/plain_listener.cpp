/*
 * Runs a plain port: run_plain_listener_job hands run_server to run_listener_job as the function
 * to call with the converted port number, and run_server opens the socket, then serves it through
 * PlainTransport.
 */
#include "process/plain_listener.hpp"

#include <memory>

#include "net/plain_transport.hpp"
#include "net/socket.hpp"
#include "process/inherited_sockets.hpp"
#include "process/lifecycle.hpp"
#include "process/listener_job.hpp"

namespace tolvar {

void run_server(std::uint64_t port, const std::string& port_text) {
  PortSettings settings = served_port_settings(port_text, "80");
  settings.make_transport = [](Socket socket) -> std::unique_ptr<Transport> {
    return std::make_unique<PlainTransport>(std::move(socket));
  };
  // If opening throws, neither the log line nor serve_port is reached.
  Socket listener = open_port_socket(port, port_text);
  log_listening("Listening on normal port: ", port_text);
  serve_port(std::move(listener), port, std::move(settings));
}

void run_plain_listener_job(std::string port_text) {
  run_listener_job(port_text, run_server);
}

}  // namespace tolvar
