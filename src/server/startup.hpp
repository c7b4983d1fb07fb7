#pragma once

#include <string>

namespace tolvar {

// The listener job of a plain port: logs "Listening on normal port: " with the
// port text, converts the text (an optional "+" and decimal digits) and runs
// the plain listener. Returns only when the listener could not start or
// ended; the reason has then been written to standard error, naming the port.
void run_plain_listener_job(std::string port_text);

// The whole start-up after the configuration: port sets, the start-up pool
// with one worker per processor or per port (whichever is more), one
// listener job per port, then waiting for the pool. Returns the exit status:
// 1 when at least one port was configured and no listener is left running,
// 0 when no port was configured. While a listener runs it does not return.
int run_startup();

}  // namespace tolvar
