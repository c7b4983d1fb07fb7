/*
 * Serves one port without TLS: the job hands run_server to run_listener_job, which catches what
 * opening the port throws, and run_server runs a ConnectionLoop over the open socket until it
 * ends.
 */
#include "server/plain_listener.hpp"

#include "server/listener_job.hpp"
#include "server/plain_transport.hpp"
#include "server/request_handler.hpp"

namespace tolvar {

std::unique_ptr<ConnectionLoop> make_plain_loop(Socket listener, const std::string& port_text) {
  PortSettings settings;
  settings.port_text = port_text;
  settings.default_port = "80";
  settings.make_transport = [](Socket socket) -> std::unique_ptr<Transport> {
    return std::make_unique<PlainTransport>(std::move(socket));
  };
  // handle_request is overloaded, so its bare name could not be stored in the handler; the lambda
  // picks the form that uses CONFIG and the system clock.
  settings.handler = [](std::string_view bytes, std::string_view default_port,
                        std::string_view listener_port) {
    return handle_request(bytes, default_port, listener_port);
  };
  return std::make_unique<ConnectionLoop>(std::move(listener), std::move(settings));
}

void run_server(std::uint64_t port, const std::string& port_text) {
  make_plain_loop(open_listening_socket(port), port_text)->run();
}

void run_plain_listener_job(std::string port_text) {
  run_listener_job("Listening on normal port: ", port_text, run_server);
}

}  // namespace tolvar
