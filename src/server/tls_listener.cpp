#include "server/tls_listener.hpp"

#include <cstdio>

#include "lib/log.hpp"

namespace tolvar {

// Placeholder until TLS ports are served: the port stays closed.
void run_tls_listener_job(std::string port_text) {
  log_info([&] { return "Listening on ssl port: " + port_text; });
  const std::string line =
      "tolvar: cannot listen on port " + port_text + ": TLS is not available yet\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tolvar
