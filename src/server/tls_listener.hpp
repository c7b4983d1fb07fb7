#pragma once

#include <string>

namespace tolvar {

// The listener job of a TLS port: logs "Listening on ssl port: " with the
// port text, then sets up and runs the TLS listener. Returns only when the
// listener could not start or ended; the reason has then been written to
// standard error, naming the port.
void run_tls_listener_job(std::string port_text);

}  // namespace tolvar
