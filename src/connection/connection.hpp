#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connection/drain.hpp"
#include "connection/keeping.hpp"
#include "lib/descriptor_budget.hpp"
#include "lib/heap_optional.hpp"
#include "log/access_log.hpp"
#include "log/access_log_line.hpp"
#include "net/client_limits.hpp"
#include "net/transport.hpp"
#include "store/file_data.hpp"

namespace tolvar {

class Http2Session;

// Ends an HTTP/2 connection's session (defined with the session, which the
// connection record knows only by name).
struct Http2SessionEnd {
  void operator()(Http2Session* session) const;
};

// Where a connection is in its request and response. At every step exactly
// one thread owns it: the port's event loop (handshaking, reading the head,
// writing the rest of a response the socket could not take at once,
// lingering), then, with a complete head, the queue and one connection
// worker (queued), then the loop again or nobody (closed by the worker). A
// request whose document's tag must be read first is owned by the hashing
// pool until then (awaiting_tag), then queued again. A kept connection goes
// back to reading a head after each answer.
enum class ConnectionState {
  reading_proxy,  // a port behind a balancer: its PROXY header comes first
  handshaking,
  reading_head,
  queued,
  awaiting_tag,
  writing,
  lingering,
  http2,  // an HTTP/2 connection: the loop owns it for its whole life
};

// What a step of a connection leads to.
enum class Next {
  wait_read,     // wait until the socket is readable, then step again
  wait_write,    // wait until the socket is writable, then step again
  queue,         // the head is complete: hand it to a connection worker
  await_tag,     // the answer needs a document's tag: hand it to the hashing pool
  linger,        // the answer is out, input is left: half-close and drain
  close,         // done, or failed: close now
  next_request,  // the answer is out and the connection kept: read the next head
  http2,         // an HTTP/2 connection: wait for what its session wants
};

// One accepted connection: its transport, its state and deadline, the head
// as it arrives and the response as it leaves. It crosses threads whole.
struct Connection {
  Connection(std::unique_ptr<Transport> transport, ConnectionState state, Deadline deadline)
      : transport(std::move(transport)), state(state), deadline(deadline) {}
  // An answer still waiting for its access-log line gets it here, however
  // the connection ends, and so do log lines a request's passes kept.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::unique_ptr<Transport> transport;
  ConnectionState state;
  Deadline deadline;
  // What the connection adds to the process's metrics while it is open
  // (open, kept for another request, HTTP/2), taken back when it ends.
  bool counted_open = false;
  bool counted_kept = false;
  bool counted_http2 = false;
  // The request head so far; no memory until bytes arrive, freed once the
  // head is handled.
  std::string head;
  std::optional<std::size_t> head_end;
  bool peer_closed = false;
  // Input left unread when the answer is written: the close must linger.
  bool input_left = false;
  HeapOptional<Outgoing> out;
  std::size_t drained = 0;  // lingering: bytes read and dropped
  // What the handler's passes over the request found so far; the head stays
  // until the answer is made.
  DocumentTags tags;
  DescriptorShare descriptors;
  // What a worker that hands the connection back leaves it waiting for.
  Next resume = Next::wait_write;
  // Keeping the connection between requests: the port's policy, the answers
  // given so far, what the answer being written leaves the connection as,
  // and whether it waits for the first byte of a next head (idle).
  KeepAlivePolicy keep_alive;
  std::uint64_t answered = 0;
  Persistence persistence = Persistence::close;
  bool idle = false;
  // HTTP/2: the session (only the loop touches it; streams are answered on
  // workers, whose answers come back through the loop), whether the session
  // failed (its GOAWAY is still written) and whether it has been told to
  // finish. `serial` tells this connection from a later one at the same
  // address. `h2_progress` is what the answers had delivered when
  // `h2_stall_at`, the connection's own stall deadline, was last set;
  // `h2_more`: its turn ended with input perhaps left to read.
  std::unique_ptr<Http2Session, Http2SessionEnd> h2;
  bool h2_failed = false;
  bool h2_finishing = false;
  bool h2_more = false;
  std::uint64_t h2_progress = 0;
  Deadline h2_stall_at{};
  std::uint64_t serial = 0;
  // The client's address as text, kept only when something logs it (the
  // access log, a PROXY header's debug line); a PROXY header replaces it.
  std::string client;
  // Whether the connection goes on with a TLS handshake after its PROXY
  // header.
  bool handshake_after_proxy = false;
  // The access log, or null; and the line of the answer being written, which
  // waits for the body bytes actually sent.
  AccessLog* access_log = nullptr;
  HeapOptional<AccessEntry> access;
  // The loop's registration of the socket in its epoll set: the events
  // asked for, 0 when not registered. A one-shot registration that has fired
  // stays registered, disarmed, until it is armed again.
  std::uint32_t epoll_events = 0;
  // Its place in its loop's count of connections, left when it is
  // destroyed (none for a connection no loop accepted); once the loop
  // drains, every answer closes the connection.
  ConnectionCount::Member counted;
  // Its place in its client's count on a port with client limits (empty
  // elsewhere): left when the connection is destroyed, however it ends.
  ClientPlace client_place;
  // The PROXY header named a client (a LOCAL or UNKNOWN one, such as a
  // balancer's health check, names none and is not limited as a client).
  bool proxy_named_client = false;
};

// A place in the port's client limits for a new connection of the client
// `key`, shown as `client` in the log: nullopt when the client holds
// client_connections already (the connection is closed unanswered; a debug
// line, and the port's refusals as a warning at most every
// client_limit_report_interval). A client without a key is not counted.
std::optional<ClientPlace> enter_client_limits(ClientTable& table,
                                               const std::optional<ClientKey>& key,
                                               std::string_view client,
                                               std::chrono::steady_clock::time_point now);

// Weighs a request against its client's request rate, once (tags.rate_weighed):
// over it, tags.retry_after holds the seconds for Retry-After and the handler
// answers 429 (a debug line; the port's refusals as a warning at most every
// client_limit_report_interval).
void weigh_request(ClientPlace& place, DocumentTags& tags,
                   std::chrono::steady_clock::time_point now);

// Reading the PROXY header, before anything else: takes from the socket the
// header's bytes and no more (what follows is the TLS handshake or the
// request head). Complete: its address (if it names one) becomes the
// client's, the connection goes on to its handshake or head (wait_read,
// state changed). Incomplete: wait_read. Malformed, or the peer gone before
// it is whole: close without an answer, logged at debug only.
Next continue_reading_proxy(Connection& connection);

// The access-log line of the answer being written, with the body bytes
// sent so far, if one waits; after it none does.
void finish_access(Connection& connection);

// Handshaking: runs the handshake as far as it goes. Done: the connection
// goes on reading its head. Failed: "Not an HTTPS request" (debug), close.
Next continue_handshake(Connection& connection);

// The answer is out but input is left: half-closes the socket; from `now`
// the close lingers at most linger_time.
void begin_lingering(Connection& connection, std::chrono::steady_clock::time_point now);

// Lingering: reads and drops what the peer still sends, until it closes or
// linger_bytes were dropped (close), or nothing more is there (wait).
Next continue_lingering(Connection& connection, std::span<char> scratch);

// The deadline passed: logs what that means in the connection's state
// ("Not an HTTPS request", "Request head not complete in time, connection
// closed", "Could not write buffer!"); the connection is then closed without
// an answer.
void expire(const Connection& connection);

}  // namespace tolvar
