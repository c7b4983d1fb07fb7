#pragma once

#include <cstdint>
#include <functional>

#include "lib/thread_pool.hpp"
#include "server/socket.hpp"

namespace tolvar {

// Makes the connection job for one accepted connection.
using ConnectionJobMaker = std::function<Job(Socket connection)>;

// Accepts connections on `listener` for good and queues one job per
// connection on `pool`. Interrupted and aborted accepts are retried; when
// descriptors or memory run out it pauses briefly and retries, so nothing a
// connection does ends the loop. Only an error of the listening socket itself
// ends it, by throwing std::system_error.
[[noreturn]] void run_accept_loop(const Socket& listener, ThreadPool& pool,
                                  const ConnectionJobMaker& make_job);

// The listener of one plain port: opens the port on all IPv4 interfaces,
// starts its pool of connection workers and serves every connection with
// handle_connection. Does not return while it serves; throws when the port
// cannot be opened (std::invalid_argument for a number above 65535,
// std::system_error otherwise; the text names the port).
[[noreturn]] void run_server(std::uint64_t port);

}  // namespace tolvar
