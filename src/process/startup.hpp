#pragma once

#include <string>

namespace tolvar {

// The whole start-up after the configuration: port sets, the soft descriptor
// limit raised to the hard limit and the connection budget set, the start-up pool
// with one worker per processor or per port (whichever is more), one
// listener job per port (the log writer and the signal logger started just
// before them), then waiting for the pool. Returns the exit status:
// 1 when at least one port was configured and no listener is left running,
// 0 when no port was configured. While a listener runs it does not return.
int run_startup();

}  // namespace tolvar
