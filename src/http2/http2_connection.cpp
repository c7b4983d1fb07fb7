#include "http2/http2_connection.hpp"

#include <algorithm>
#include <ctime>

#include "lib/limits.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/socket.hpp"

namespace tolvar {

namespace {

// Writes what the session has to say. wait_write: the socket is full (or
// TLS must read first: wait_read); http2: all is written; close: the
// connection failed.
Next flush_http2(Connection& connection) {
  Http2Session& session = *connection.h2;
  for (;;) {
    if (!connection.out) {
      if (!session.wants_write()) return Next::http2;
      connection.out.emplace(std::string(session.output()), Body{});
    }
    Outgoing& out = *connection.out;
    const std::uint64_t before = out.sent;
    const WriteStatus status = connection.transport->write_some(out);
    if (out.sent != before && metrics_enabled())
      process_metrics().sent_bytes.add(out.sent - before);
    switch (status) {
      case WriteStatus::done:
        session.consume_output(static_cast<std::size_t>(out.total));
        connection.out.reset();
        continue;
      case WriteStatus::want_write:
        return Next::wait_write;
      case WriteStatus::want_read:
        return Next::wait_read;
      case WriteStatus::failed:
      case WriteStatus::file_short:
        return Next::close;
    }
  }
}

// The access-log entry of an answered stream: its request line as nginx
// writes it ("GET /x HTTP/2.0"), its body bytes as far as they were handed
// to the session.
AccessEntry http2_access_entry(const Http2Session::Stream& stream, const std::string& client) {
  AccessEntry entry = access_entry_of(stream.request.request, stream.response);
  entry.client = client;
  entry.body_bytes = stream.body_given;
  return entry;
}

bool anything_going_on(const Connection& connection) {
  return connection.out || connection.h2->open_streams() > 0;
}

// Requests taken, answers completed and their body bytes. Frames that do
// no work (PING and SETTINGS and their acknowledgements) do not count, so a
// client that keeps its window closed cannot hold its streams by pinging.
std::uint64_t answer_progress(const Http2Session& session) {
  const Http2Counters& counters = session.counters();
  return counters.requests + counters.responses + counters.data_bytes_sent;
}

}  // namespace

void Http2SessionEnd::operator()(Http2Session* session) const {
  std::default_delete<Http2Session>()(session);
}

std::unique_ptr<Http2Session, Http2SessionEnd> make_http2_session() {
  return std::unique_ptr<Http2Session, Http2SessionEnd>(std::make_unique<Http2Session>().release());
}

bool start_http2(Connection& connection, std::chrono::steady_clock::time_point now) {
  if (connection.transport->application_protocol() != "h2") return false;
  connection.h2 = make_http2_session();
  send_without_delay(connection.transport->fd());
  const bool counted = metrics_enabled();
  if (connection.access_log != nullptr || counted) {
    connection.h2->on_answered_stream_end([log = connection.access_log, client = connection.client,
                                           counted](const Http2Session::Stream& stream) {
      if (counted) {
        process_metrics().count_request(stream.response.host_position, stream.response.status,
                                        RequestProtocol::http2);
      }
      if (log != nullptr) {
        log->write(format_access_line(http2_access_entry(stream, client),
                                      access_time_text(std::time(nullptr))));
      }
    });
  }
  if (counted) {
    connection.counted_http2 = true;
    process_metrics().connections_http2.fetch_add(1, std::memory_order_relaxed);
  }
  connection.state = ConnectionState::http2;
  connection.idle = false;
  // The client's preface is its first request's head: the head deadline
  // still runs.
  connection.deadline = std::min(connection.deadline, now + head_deadline);
  log_debug("HTTP/2 connection");
  return true;
}

Next continue_http2(Connection& connection, std::span<char> scratch,
                    std::chrono::steady_clock::time_point now) {
  Http2Session& session = *connection.h2;
  session.tick(now);
  connection.h2_more = false;
  for (std::size_t reads = 0;; ++reads) {
    const Next flushed = flush_http2(connection);
    if (flushed == Next::close) return Next::close;
    if (connection.h2_failed || !session.wants_read()) break;
    // A client that keeps sending yields to the loop's other connections;
    // the loop comes back to it in its next round.
    if (reads == h2_reads_per_turn) {
      connection.h2_more = true;
      break;
    }
    const ReadResult result = connection.transport->read_some(scratch);
    if (result.status == ReadStatus::data) {
      if (!session.receive(scratch.first(result.bytes))) connection.h2_failed = true;
      continue;
    }
    if (result.status == ReadStatus::want_read || result.status == ReadStatus::want_write) break;
    // The client has gone (or broke the connection): nothing it asked for
    // can reach it any more.
    return Next::close;
  }
  // A failed session has written its GOAWAY; a finished one has nothing
  // left. The close lingers: the client's frames still arriving (window
  // updates as it reads) must not make its kernel drop what it has not
  // read yet.
  if (!connection.out && (connection.h2_failed || session.finished())) return Next::linger;
  // Until its first request is complete the connection has the head
  // deadline. Then, while anything goes on, write_stall_limit from the last
  // progress of its answers (or while answers are made away from the loop),
  // and each answer under way has its own stall deadline; once nothing goes
  // on, the idle time.
  if (connection.answered == 0) return Next::http2;
  if (anything_going_on(connection)) {
    const std::uint64_t progress = answer_progress(session);
    if (connection.idle || progress != connection.h2_progress || session.awaiting_answers() > 0) {
      connection.idle = false;
      connection.h2_progress = progress;
      connection.h2_stall_at = now + write_stall_limit;
    }
    connection.deadline = connection.h2_stall_at;
    if (const auto stream_stall = session.stall_deadline()) {
      connection.deadline = std::min(connection.deadline, *stream_stall);
    }
  } else if (!connection.idle) {
    connection.idle = true;
    connection.deadline =
        now + (connection.keep_alive.on() ? connection.keep_alive.idle_timeout : h2_idle_timeout);
  }
  return Next::http2;
}

bool http2_stream_stalled(Connection& connection, std::chrono::steady_clock::time_point now) {
  if (connection.idle || connection.answered == 0 || now >= connection.h2_stall_at) return false;
  connection.h2->tick(now);
  return connection.h2->reset_stalled_streams() > 0;
}

std::vector<Http2Request> take_http2_requests(Connection& connection) {
  Http2Session& session = *connection.h2;
  std::vector<Http2Request> requests = session.take_requests();
  connection.answered += requests.size();
  if (!connection.h2_finishing &&
      session.counters().requests >= connection.keep_alive.max_requests) {
    connection.h2_finishing = true;
    session.finish_gracefully();
  }
  return requests;
}

void answer_http2_stream(Connection& connection, std::int32_t stream_id, Response response,
                         DescriptorShare descriptor, std::chrono::steady_clock::time_point now) {
  // The answer starts moving now, not when the session last looked: its
  // stall counts from the same moment as the connection's own.
  connection.h2->tick(now);
  connection.h2->submit_response(stream_id, std::move(response), std::move(descriptor));
}

void log_http2_end(const Connection& connection) {
  if (!log_enabled(Severity::debug)) return;
  const Http2Counters& c = connection.h2->counters();
  log_debug("HTTP/2 connection ended: " + std::to_string(c.requests) + " requests, " +
            std::to_string(c.responses) + " answers sent whole, " +
            std::to_string(c.data_bytes_sent) + " body bytes, " +
            std::to_string(c.resets_received) + " streams cancelled by the client, " +
            std::to_string(c.resets_sent) + " reset by the server" +
            (c.stalled_streams > 0
                 ? " (" + std::to_string(c.stalled_streams) + " of them stalled too long)"
                 : std::string()) +
            (connection.h2_failed ? ", closed for a protocol error or a flood" : ""));
}

bool http2_wants_read(const Connection& connection) {
  return !connection.h2_failed && connection.h2->wants_read();
}

bool http2_wants_write(Connection& connection) {
  return connection.out.has_value() || connection.h2->wants_write();
}

}  // namespace tolvar
