#include "http1/exchange.hpp"

#include <algorithm>

#include "http1/head_writer.hpp"
#include "http1/keep_alive.hpp"
#include "http1/request_parser.hpp"
#include "lib/limits.hpp"
#include "lib/utf8.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/socket.hpp"

namespace tolvar {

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
  std::string_view bytes = connection.head;
  if (connection.keep_alive.on() && framed) bytes = bytes.substr(0, *connection.head_end);
  // The head is read once: the handler, the keep-alive rules and the access
  // log all read this request (the handler a decoded one when the bytes are
  // not well-formed UTF-8, while the log shows what came).
  const Request request = parse_request(bytes);
  std::string decoded;
  const Request handled = is_valid_utf8(bytes) ? request : read_request(bytes, decoded);
  weigh_request(connection.client_place, connection.tags, now);
  HandlerOutcome outcome = handler(handled, default_port, listener_port, connection.tags);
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
  if (metrics_enabled()) {
    process_metrics().count_request(response.host_position, response.status,
                                    request.version == HttpVersion::http_1_0
                                        ? RequestProtocol::http10
                                        : RequestProtocol::http11);
  }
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
    if (metrics_enabled()) {
      connection.counted_kept = true;
      process_metrics().connections_kept.fetch_add(1, std::memory_order_relaxed);
    }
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
  if (out.sent != before) {
    connection.deadline = now + write_stall_limit;
    if (metrics_enabled()) process_metrics().sent_bytes.add(out.sent - before);
  }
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

}  // namespace tolvar
