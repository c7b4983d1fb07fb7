/*
 * Moves a connection through the steps around its requests: PROXY header, TLS handshake, draining
 * before the close, and the log line when a deadline passes. The step functions do as much as the
 * socket allows, set the next state themselves and return a Next, which tells the caller what to
 * wait for or do. Client limits go through a ClientTable: one check admits a connection, another
 * weighs a request. The access-log line waits in the connection for the count of body bytes and is
 * written by the destructor at the latest.
 */
#include "connection/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "lib/limits.hpp"
#include "lib/log_escape.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/proxy_header.hpp"
#include "net/socket.hpp"

namespace tolvar {

Connection::~Connection() {
  // A flag marks an addition made to its gauge, so only what was added is subtracted.
  if (counted_open || counted_kept || counted_http2) {
    ProcessMetrics& metrics = process_metrics();
    if (counted_open) metrics.connections_open.fetch_sub(1, std::memory_order_relaxed);
    if (counted_kept) metrics.connections_kept.fetch_sub(1, std::memory_order_relaxed);
    if (counted_http2) metrics.connections_http2.fetch_sub(1, std::memory_order_relaxed);
  }
  finish_access(*this);
  // A request that ends unanswered (its client gone while it waited) still
  // says what its passes said.
  write_kept_lines(tags.log);
}

void finish_access(Connection& connection) {
  if (!connection.access) return;
  AccessEntry& entry = *connection.access;
  // Here sent covers head and body together: with a head of 200 bytes, 1200 sent gives 1000 body
  // bytes, while 150 sent leaves body_bytes as it was instead of subtracting below zero.
  if (connection.out && connection.out->sent > connection.out->head.size()) {
    entry.body_bytes = connection.out->sent - connection.out->head.size();
  }
  if (connection.access_log != nullptr) {
    connection.access_log->write(format_access_line(entry, access_time_text(std::time(nullptr))));
  }
  // Without its entry a second call returns at once, so begin_lingering followed by the destructor
  // writes one line.
  connection.access.reset();
}

namespace {

// One warning for the refusals of a while: each refused connection or
// request is a line at debug only, since its client could flood the log.
void report_refusals(ClientTable& table, std::chrono::steady_clock::time_point now) {
  const std::optional<ClientRefusals> refused = table.refusals_to_report(now);
  if (!refused) return;
  log_warning([&] {
    return "Port " + escape_for_log(table.settings().port_text) +
           ": client limits: " + std::to_string(refused->connections) +
           " connections closed (client_connections), " + std::to_string(refused->requests) +
           " requests answered 429 (client_rate)";
  });
}

}  // namespace

std::optional<ClientPlace> enter_client_limits(ClientTable& table,
                                               const std::optional<ClientKey>& key,
                                               std::string_view client,
                                               std::chrono::steady_clock::time_point now) {
  // An empty place admits the connection uncounted; nullopt would make the caller close it.
  if (!key) return ClientPlace();
  std::optional<ClientPlace> place = table.open(*key);
  if (place) return place;
  log_debug([&] {
    return "Client " + escape_for_log(client) +
           " holds client_connections already, connection closed";
  });
  report_refusals(table, now);
  return std::nullopt;
}

void weigh_request(ClientPlace& place, DocumentTags& tags,
                   std::chrono::steady_clock::time_point now) {
  if (tags.rate_weighed) return;
  // The tags stay with the request through its later passes, so this mark keeps it from being
  // charged twice.
  tags.rate_weighed = true;
  tags.retry_after = place.take_request(now);
  if (tags.retry_after != 0) report_refusals(*place.table(), now);
}

Next continue_reading_proxy(Connection& connection) {
  const int fd = connection.transport->fd();
  std::array<char, max_proxy_header_bytes> peeked;
  for (;;) {
    // Peeked first, so that bytes after the header stay in the socket for
    // the TLS library or the head.
    const std::size_t room = max_proxy_header_bytes - connection.head.size();
    const ssize_t got = ::recv(fd, peeked.data(), room, MSG_PEEK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::wait_read;
    if (got <= 0) {
      log_debug("Connection closed before its PROXY header was complete");
      return Next::close;
    }
    const std::size_t seen = connection.head.size();
    connection.head.append(peeked.data(), static_cast<std::size_t>(got));
    const ProxyHeader header = parse_proxy_header(connection.head);
    // Bytes of an incomplete header all belong to it; of a complete one,
    // only its length.
    std::size_t take = static_cast<std::size_t>(got);
    // With 30 bytes held and 120 more peeked of a header 107 long, 77 are taken, head is cut to
    // 107 and 43 stay in the socket.
    if (header.status == ProxyHeaderStatus::complete) take = header.length - seen;
    if (header.status == ProxyHeaderStatus::invalid) {
      log_debug("No valid PROXY header, connection closed");
      return Next::close;
    }
    connection.head.resize(seen + take);
    // Reads the accepted bytes again, this time removing them from the socket; head has them
    // already, so peeked is just somewhere to put them.
    while (take > 0) {
      const ssize_t consumed = ::recv(fd, peeked.data(), take, 0);
      if (consumed < 0 && errno == EINTR) continue;
      // What was peeked is there: anything else is a failed connection.
      if (consumed <= 0) return Next::close;
      take -= static_cast<std::size_t>(consumed);
    }
    if (header.status == ProxyHeaderStatus::incomplete) continue;
    // The request head is gathered in this same string, so it must start empty; the swap also
    // gives up the buffer.
    std::string().swap(connection.head);
    if (!header.client.empty()) connection.client = header.client;
    // A header that names nobody leaves client as it was, and the loop then enters no client limit
    // for it.
    connection.proxy_named_client = !header.client.empty();
    log_debug([&] { return "PROXY header: client " + connection.client; });
    connection.state = connection.handshake_after_proxy ? ConnectionState::handshaking
                                                        : ConnectionState::reading_head;
    return Next::wait_read;
  }
}

Next continue_handshake(Connection& connection) {
  switch (connection.transport->handshake()) {
    case HandshakeStatus::done:
      // The changed state is what tells a finished handshake from want_read, as both return
      // wait_read.
      connection.state = ConnectionState::reading_head;
      return Next::wait_read;
    case HandshakeStatus::want_read:
      return Next::wait_read;
    case HandshakeStatus::want_write:
      return Next::wait_write;
    case HandshakeStatus::failed:
      break;
  }
  log_debug("Not an HTTPS request");
  return Next::close;
}

// Shuts the sending side only: closing a TCP socket with unread input can reset it and cost the
// client the end of the response. A worker may call this too, before it hands the connection back.
void begin_lingering(Connection& connection, std::chrono::steady_clock::time_point now) {
  ::shutdown(connection.transport->fd(), SHUT_WR);
  connection.state = ConnectionState::lingering;
  // Set once and not moved by later reads, so a peer that keeps sending cannot prolong the
  // lingering.
  connection.deadline = now + linger_time;
  connection.drained = 0;
  // The response and its file are done with.
  finish_access(connection);
  // Must follow finish_access, which takes the body bytes from out.
  connection.out.reset();
  connection.descriptors = DescriptorShare();
}

Next continue_lingering(Connection& connection, std::span<char> scratch) {
  // The socket itself, under TLS too: what is drained is never read.
  while (connection.drained < linger_bytes) {
    const ReadResult result = receive_some(connection.transport->fd(), scratch);
    if (result.status == ReadStatus::want_read) return Next::wait_read;
    if (result.status != ReadStatus::data) return Next::close;
    // The limit is checked between reads, so the total may pass linger_bytes by less than one
    // scratch buffer.
    connection.drained += result.bytes;
  }
  return Next::close;
}

void expire(const Connection& connection) {
  switch (connection.state) {
    case ConnectionState::reading_proxy:
      log_debug("PROXY header not complete in time, connection closed");
      break;
    case ConnectionState::handshaking:
      log_debug("Not an HTTPS request");
      break;
    case ConnectionState::reading_head:
      if (connection.idle) {
        log_debug("Kept connection idle too long, closed");
      } else {
        log_debug("Request head not complete in time, connection closed");
      }
      break;
    case ConnectionState::writing:
      if (connection.out && connection.out->head_sent()) log_warning("Could not write buffer!");
      break;
    case ConnectionState::http2:
      log_debug("HTTP/2 connection closed: idle or stalled too long");
      break;
    // The loop keeps no deadline for a connection it has handed away, and running out of linger
    // time is an ordinary end.
    case ConnectionState::queued:
    case ConnectionState::awaiting_tag:
    case ConnectionState::lingering:
      break;
  }
}

}  // namespace tolvar
