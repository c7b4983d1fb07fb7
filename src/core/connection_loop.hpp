#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "connection/connection.hpp"
#include "connection/drain.hpp"
#include "core/hashing_pool.hpp"
#include "lib/descriptor_budget.hpp"
#include "lib/limits.hpp"
#include "log/access_log.hpp"
#include "net/client_limits.hpp"
#include "net/socket.hpp"
#include "site/request_handler.hpp"

namespace tolvar {

// Makes the transport of a newly accepted socket (plain TCP, or TLS with a
// new connection object); null when that fails.
using TransportMaker = std::function<std::unique_ptr<Transport>(Socket socket)>;

// What makes one listening port what it is.
struct PortSettings {
  std::string port_text;     // as configured ("0443" stays "0443")
  std::string default_port;  // of the scheme: "80" or "443"
  bool handshake = false;    // a TLS port: the handshake comes before the head
  TransportMaker make_transport;
  RequestHandler handler;
  // The same handler for the loop itself, which must never wait: it answers
  // from the kernel's caches or returns MustWait. When set, the loop answers
  // a complete head itself whenever it can, and a worker only the rest.
  RequestHandler quick_handler;
  // Where requests wait for their documents' tags; without one, a worker
  // reads a tag itself.
  HashingPool* hashing = nullptr;
  // Whether connections carry more than one request.
  KeepAlivePolicy keep_alive;
  // Every connection starts with a PROXY header naming the client.
  bool proxy_protocol = false;
  // Where answered requests are logged; null: nowhere.
  AccessLog* access_log = nullptr;
  // Other loops accept on the same listening socket: each round accepts
  // one connection, so connections spread over the loops.
  bool shared_listener = false;
  // The loop's own connection workers.
  std::size_t workers = connection_workers;
  // The port's limits per client, shared by its loops; null: none.
  std::shared_ptr<ClientTable> client_limits;
};

// The event loop of one listening port, run on the listener's own thread.
// It accepts, drives TLS handshakes, reads request heads, finishes writes the
// socket could not take at once and lingers, all without waiting for any one
// client; a complete head goes, with its connection, to the port's pool of
// connection workers, which answer it. A request whose answer needs a tag
// that is not known waits in the hashing pool, not on its worker, and comes
// back through the loop to a worker once the tag is read. A kept connection
// comes back to the loop after each answer and waits there for its next
// head. With a quick handler, the loop answers a head itself when nothing
// of the answer waits (a cached document of up to loop_body_bytes, a status
// page, a redirect), one request per readiness of a connection; the rest
// goes to the workers as above. Deadlines: handshake and head within head_deadline of accept (of
// the first byte of a next head), a kept connection idle for its idle timeout, a write without
// progress for write_stall_limit, lingering for linger_time. At the descriptor budget the
// longest-idle kept connections are closed before new ones wait in the kernel's backlog.
class ConnectionLoop {
 public:
  // `listener` must be listening; the loop makes it non-blocking.
  ConnectionLoop(Socket listener, PortSettings settings,
                 DescriptorBudget& budget = process_descriptor_budget());
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves until stop() is called. Throws std::system_error when the
  // listening socket itself fails; nothing a connection does ends it.
  void run();

  // Ends run() soon; callable from any thread.
  void stop();

  // A graceful end, callable from any thread: the loop stops accepting and
  // closes its listening socket, closes the connections waiting for a head
  // (idle kept ones among them), tells HTTP/2 clients that the connection
  // ends, and lets every answer in progress finish, lingering closes
  // included; answers made from now on close their connections. It reports
  // the connections left to finish to `tally`, and run() returns once the
  // last has gone, or at `until`, cutting those left (reported to `tally`
  // as well).
  void drain(std::chrono::steady_clock::time_point until, std::shared_ptr<DrainTally> tally);

  struct Inbox;
  struct StreamJob;
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tolvar
