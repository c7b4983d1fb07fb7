#include "connection/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "http1/head_writer.hpp"
#include "lib/limits.hpp"
#include "log/log.hpp"
#include "net/proxy_header.hpp"
#include "net/socket.hpp"

namespace tolvar {

Connection::~Connection() {
  finish_access(*this);
}

void finish_access(Connection& connection) {
  if (!connection.access) return;
  AccessEntry& entry = *connection.access;
  if (connection.out && connection.out->sent > connection.out->head.size()) {
    entry.body_bytes = connection.out->sent - connection.out->head.size();
  }
  if (connection.access_log != nullptr) {
    connection.access_log->write(format_access_line(entry, access_time_text(std::time(nullptr))));
  }
  connection.access.reset();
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
    if (header.status == ProxyHeaderStatus::complete) take = header.length - seen;
    if (header.status == ProxyHeaderStatus::invalid) {
      log_debug("No valid PROXY header, connection closed");
      return Next::close;
    }
    connection.head.resize(seen + take);
    while (take > 0) {
      const ssize_t consumed = ::recv(fd, peeked.data(), take, 0);
      if (consumed < 0 && errno == EINTR) continue;
      // What was peeked is there: anything else is a failed connection.
      if (consumed <= 0) return Next::close;
      take -= static_cast<std::size_t>(consumed);
    }
    if (header.status == ProxyHeaderStatus::incomplete) continue;
    std::string().swap(connection.head);
    if (!header.client.empty()) connection.client = header.client;
    log_debug([&] { return "PROXY header: client " + connection.client; });
    connection.state = connection.handshake_after_proxy ? ConnectionState::handshaking
                                                        : ConnectionState::reading_head;
    return Next::wait_read;
  }
}

Next continue_handshake(Connection& connection) {
  switch (connection.transport->handshake()) {
    case HandshakeStatus::done:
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

Next continue_reading_head(Connection& connection, std::span<char> scratch,
                           std::chrono::steady_clock::time_point now) {
  std::string& head = connection.head;
  for (;;) {
    if (head.size() >= max_head_bytes) return Next::queue;
    const std::size_t room = std::min(scratch.size(), max_head_bytes - head.size());
    const ReadResult result = connection.transport->read_some(scratch.first(room));
    switch (result.status) {
      case ReadStatus::data: {
        if (connection.idle) {
          connection.idle = false;
          connection.deadline = now + head_deadline;
        }
        const std::size_t before = head.size();
        head.append(scratch.data(), result.bytes);
        connection.head_end = find_head_end(head, before);
        if (connection.head_end) return Next::queue;
        break;
      }
      case ReadStatus::closed:
        // A kept connection that its client closes between requests.
        if (connection.idle) return Next::close;
        connection.peer_closed = true;
        return Next::queue;
      case ReadStatus::want_read:
        return Next::wait_read;
      case ReadStatus::want_write:
        return Next::wait_write;
      case ReadStatus::failed:
        return Next::close;
    }
  }
}

namespace {

// Input left unread (the rest of a head longer than the buffer, a request
// body) would make the close send a reset, which can destroy the response
// before the client has read it.
bool input_left_after(const Connection& connection) {
  const bool head_cut =
      !connection.head_end && !connection.peer_closed && connection.head.size() >= max_head_bytes;
  const bool bytes_after_head =
      connection.head_end && *connection.head_end < connection.head.size();
  return head_cut || bytes_after_head;
}

}  // namespace

Next serve_request(Connection& connection, const RequestHandler& handler,
                   std::string_view default_port, std::string_view listener_port,
                   std::chrono::steady_clock::time_point now) {
  const bool framed = connection.head_end.has_value();
  std::string_view request = connection.head;
  if (connection.keep_alive.on() && framed) request = request.substr(0, *connection.head_end);
  HandlerOutcome outcome = handler(request, default_port, listener_port, connection.tags);
  // The handler could not answer without waiting: the connection, its head
  // untouched, goes to a thread that may wait.
  if (std::holds_alternative<MustWait>(outcome)) return Next::queue;
  if (TagRequest* wanted = std::get_if<TagRequest>(&outcome)) {
    connection.tags.wanted = std::move(*wanted);
    connection.state = ConnectionState::awaiting_tag;
    // The connection and every document it holds open.
    connection.descriptors.hold(2 + connection.tags.hashed.size());
    return Next::await_tag;
  }
  Response response = std::move(std::get<Response>(outcome));
  if (connection.access_log != nullptr) {
    connection.access = access_entry_of(request, response);
    connection.access->client = connection.client;
  }
  // Documents hashed for a pass that did not use them close here.
  connection.tags = DocumentTags();
  connection.descriptors.hold(1);
  connection.persistence = decide_persistence(connection.keep_alive, request, framed,
                                              response.status, connection.answered);
  // A stopping server's answers are each their connection's last.
  if (connection.counted.draining()) connection.persistence = Persistence::close;
  ++connection.answered;
  if (connection.persistence == Persistence::keep_alive && connection.answered == 1) {
    send_without_delay(connection.transport->fd());
  }
  if (connection.persistence == Persistence::keep_alive) {
    // What came after the head is the start of the next request.
    connection.head.erase(0, *connection.head_end);
    if (connection.head.empty()) std::string().swap(connection.head);
    connection.head_end.reset();
  } else {
    connection.input_left = input_left_after(connection);
    // The head has been handled: its memory goes.
    std::string().swap(connection.head);
  }
  connection.out.emplace(write_head(response, connection.persistence), std::move(response.body));
  // A document being sent holds a second descriptor.
  if (connection.out->file() != nullptr) connection.descriptors.add();
  connection.state = ConnectionState::writing;
  connection.deadline = now + write_stall_limit;
  return continue_writing(connection, now);
}

Next continue_writing(Connection& connection, std::chrono::steady_clock::time_point now) {
  Outgoing& out = *connection.out;
  const std::uint64_t before = out.sent;
  const WriteStatus status = connection.transport->write_some(out);
  if (out.sent != before) connection.deadline = now + write_stall_limit;
  switch (status) {
    case WriteStatus::done:
      log_debug("Write content successfull");
      if (connection.persistence == Persistence::keep_alive) return Next::next_request;
      if (connection.input_left || connection.transport->input_pending()) return Next::linger;
      return Next::close;
    case WriteStatus::want_write:
      return Next::wait_write;
    case WriteStatus::want_read:
      return Next::wait_read;
    case WriteStatus::failed:
    case WriteStatus::file_short:
      // A file that ended early leaves the client a body shorter than its
      // Content-Length; closing at once tells it the answer is broken.
      if (out.head_sent()) log_warning("Could not write buffer!");
      return Next::close;
  }
  return Next::close;
}

Next begin_next_request(Connection& connection, std::span<char> scratch,
                        std::chrono::steady_clock::time_point now) {
  // The answer and its file are done with.
  finish_access(connection);
  connection.out.reset();
  connection.descriptors.hold(1);
  connection.persistence = Persistence::close;
  connection.state = ConnectionState::reading_head;
  connection.head_end = find_head_end(connection.head);
  if (connection.head_end) return Next::queue;
  connection.idle = connection.head.empty();
  connection.deadline =
      now + (connection.idle ? connection.keep_alive.idle_timeout : head_deadline);
  // TLS may hold bytes it has already taken from the socket, which no
  // readiness report would announce: those are read at once. Otherwise the
  // client has most likely not sent its next request yet.
  if (!connection.transport->holds_input()) return Next::wait_read;
  return continue_reading_head(connection, scratch, now);
}

void begin_lingering(Connection& connection, std::chrono::steady_clock::time_point now) {
  ::shutdown(connection.transport->fd(), SHUT_WR);
  connection.state = ConnectionState::lingering;
  connection.deadline = now + linger_time;
  connection.drained = 0;
  // The response and its file are done with.
  finish_access(connection);
  connection.out.reset();
  connection.descriptors = DescriptorShare();
}

Next continue_lingering(Connection& connection, std::span<char> scratch) {
  // The socket itself, under TLS too: what is drained is never read.
  while (connection.drained < linger_bytes) {
    const ReadResult result = receive_some(connection.transport->fd(), scratch);
    if (result.status == ReadStatus::want_read) return Next::wait_read;
    if (result.status != ReadStatus::data) return Next::close;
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
    case ConnectionState::queued:
    case ConnectionState::awaiting_tag:
    case ConnectionState::lingering:
      break;
  }
}

}  // namespace tolvar
