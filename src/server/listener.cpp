/*
 * Opens a port, then accepts connections on the calling thread and hands each one to a worker pool
 * as a job. Failed accepts fall into three groups: retry at once, retry after a pause, and throw.
 * The loop has no other way out, so run_server leaves only by an exception.
 */
#include "server/listener.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "lib/limits.hpp"
#include "server/connection.hpp"

namespace tolvar {

namespace {

// Errors that concern one connection or a passing shortage, never the
// listening socket (accept(2) lists the network errors that are to be
// treated like EAGAIN).
bool retry_at_once(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool retry_after_pause(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void run_accept_loop(const Socket& listener, ThreadPool& pool, const ConnectionJobMaker& make_job) {
  for (;;) {
    Socket connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) {
      pool.execute(make_job(std::move(connection)));
      continue;
    }
    const int error = errno;
    if (retry_at_once(error)) continue;
    // A shortage leaves the connection waiting in the backlog, so an immediate retry would fail
    // again and spin; the pause gives running jobs time to close descriptors.
    if (retry_after_pause(error)) {
      std::this_thread::sleep_for(accept_retry_pause);
      continue;
    }
    throw std::system_error(error, std::generic_category(), "accept");
  }
}

void run_server(std::uint64_t port) {
  const Socket listener = open_listening_socket(port);
  ThreadPool pool(connection_workers);
  run_accept_loop(listener, pool, [](Socket connection) -> Job {
    // The captured Socket can only be moved, and `mutable` lets the call move it out, so a job
    // serves its connection once.
    return [connection = std::move(connection)]() mutable {
      handle_connection(std::move(connection));
    };
  });
}

}  // namespace tolvar
