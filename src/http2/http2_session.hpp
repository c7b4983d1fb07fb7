#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "lib/descriptor_budget.hpp"

struct nghttp2_session;

namespace tolvar {

// Shared by a stream and the work done for it away from its connection:
// ended once the stream has closed (the client cancelled it, or the
// connection ended), so that work not yet started for it is dropped.
class StreamTicket {
 public:
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  void end() { ended_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> ended_{false};
};

// One complete request of a stream. Its text is the head an HTTP/1.1 client
// would have sent, which the log shows: "METHOD PATH HTTP/1.1", the Host line
// (from :authority, or the client's own host field), the other fields in
// the order they came (cookie crumbs joined into one Cookie line), then the
// empty line; its request line, for the access log, is "METHOD PATH". The
// fields are read from the stream's own, never parsed from the text.
struct Http2Request {
  std::int32_t stream_id = 0;
  SharedRequest request;
  std::shared_ptr<StreamTicket> ticket;
};

// What a connection did, for its log line.
struct Http2Counters {
  std::uint64_t requests = 0;            // requests handed out by take_requests
  std::uint64_t responses = 0;           // responses whose last frame was sent
  std::uint64_t dropped_responses = 0;   // submitted for streams already gone
  std::uint64_t resets_received = 0;     // streams the client cancelled
  std::uint64_t resets_sent = 0;         // streams we reset (client faults, files cut short)
  std::uint64_t body_bytes_dropped = 0;  // request body bytes read and thrown away
  std::uint64_t data_bytes_sent = 0;     // response body bytes in DATA frames
  std::uint64_t idle_frames = 0;         // frames that did no work (see limits.hpp)
  std::uint64_t stalled_streams = 0;     // answers reset for not moving (write_stall_limit)
};

// The server side of one HTTP/2 connection, without I/O: the connection
// hands it the bytes it reads (receive), takes the requests that are
// complete (take_requests), gives back their responses (submit_response)
// and writes what output() holds, telling consume_output how much went.
// The connection preface (the client's magic and SETTINGS) is expected as
// the first bytes; the server's SETTINGS are in the output from the start.
//
// Memory: at most h2_output_buffer_bytes plus one frame of output, the
// library's state (two HPACK tables of h2_header_table_bytes, a few hundred
// bytes per open stream, acknowledgements bounded by h2_max_outbound_acks),
// and per open stream (h2_max_concurrent_streams) a head of at most
// h2_max_header_list_bytes while it arrives and its response until the
// stream closes (a file body is read h2_data_chunk_bytes at a time, never
// held). About 2 MiB in the worst case, some kilobytes for a browser.
class Http2Session {
 public:
  Http2Session();
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds bytes read from the client; call it when wants_read() says so.
  // False when the connection must close (the client broke the protocol or
  // flooded): the output then holds the GOAWAY, which the caller still
  // writes before closing; wants_read() stays false from then on.
  bool receive(std::span<const char> bytes);

  // The requests completed since the last call, in the order they
  // completed. A stream the client cancels before its request is taken is
  // left out.
  std::vector<Http2Request> take_requests();

  // Answers a stream taken from take_requests. The session owns the
  // response (and the file of its body, with `descriptor`, its place in the
  // descriptor budget) until the stream closes; an answer without a file
  // gives the descriptor back at once. For a stream the client has
  // cancelled, or that has an answer already, the response is dropped (its
  // file closed).
  void submit_response(std::int32_t stream_id, Response response,
                       DescriptorShare descriptor = DescriptorShare());

  // Refuses a stream taken from take_requests without answering it
  // (RST_STREAM REFUSED_STREAM): nothing of it was processed, so the client
  // may send it again, here later or elsewhere.
  void refuse_stream(std::int32_t stream_id);

  // The time as the connection last looked: answers move, and the allowance
  // for frames that do no work refills, by it.
  void tick(std::chrono::steady_clock::time_point now);
  // When the first answer under way will have stood still for
  // write_stall_limit, if any is under way.
  std::optional<std::chrono::steady_clock::time_point> stall_deadline() const;
  // Resets (RST_STREAM CANCEL) every answer that has not moved for
  // write_stall_limit by the last tick, whatever the rest of the connection
  // does: a stream whose window the client keeps shut cannot hold its file
  // for good. Returns how many were reset.
  std::size_t reset_stalled_streams();

  // Bytes to write to the client: frames are taken from the session until
  // the buffer holds h2_output_buffer_bytes. consume_output tells how many
  // of them were written.
  std::string_view output();
  void consume_output(std::size_t bytes);

  // Whether the connection should read now: the session wants input, has
  // not failed, and its output is not full (a client that does not read
  // is not read from either).
  bool wants_read() const;
  // Whether there is output to write (takes frames from the session).
  bool wants_write();
  // Nothing more to read or write: GOAWAY was exchanged (or the session
  // failed) and all streams are closed, the output written.
  bool finished();

  // Warns the client that the connection will end (GOAWAY naming the
  // largest stream id), without refusing anything yet: requests already on
  // their way when it arrives are still served. finish_gracefully should
  // follow about a round trip later.
  void announce_finish();
  // Starts a graceful end: GOAWAY (NO_ERROR) naming the last stream whose
  // request arrived; streams up to it are still answered, later ones are
  // ignored (the client may retry them elsewhere).
  void finish_gracefully();

  // Streams open now (requests waiting for an answer or being answered).
  std::size_t open_streams() const;
  // Requests complete but not answered yet (taken or not).
  std::size_t awaiting_answers() const;
  // Files held for answers still being sent (each closes with its stream).
  std::size_t open_files() const;
  const Http2Counters& counters() const { return counters_; }

  // One client stream: its request as it arrives, then its response.
  struct Stream {
    std::string method;
    std::string path;
    std::string authority;
    std::string host;                 // the client's host field, without :authority
    std::vector<HeaderField> fields;  // the other regular fields, in order
    std::size_t header_bytes = 0;     // the header list so far, as HTTP/2 counts it
    std::uint64_t body_bytes = 0;     // request body read and dropped
    bool requested = false;           // the request is complete (or its body too long)
    bool answered = false;            // a response was submitted
    bool sent_all = false;            // its last frame was sent
    Response response;
    DescriptorShare descriptor;    // the answer's file in the descriptor budget
    std::uint64_t body_given = 0;  // bytes of the response body handed to the session
    // When the answer last moved (submitted, a frame of it sent).
    std::chrono::steady_clock::time_point moved{};
    std::shared_ptr<StreamTicket> ticket;
    // Kept past take_requests for the access log, only when a stream-end
    // observer is set.
    SharedRequest request;
  };
  struct Callbacks;

  // Called with each stream that was answered as it closes (its body as far
  // as it was handed out, its response still there): the access log's turn.
  void on_answered_stream_end(std::function<void(const Stream&)> observer) {
    answered_stream_end_ = std::move(observer);
  }

 private:
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };

  // Takes frames into the output until it holds h2_output_buffer_bytes;
  // only when less than half is left, unless `top_up`.
  void fill_output(bool top_up = false);
  void fail(std::uint32_t error_code);
  // Spends one frame of the allowance for frames that do no work; past it
  // the connection ends with ENHANCE_YOUR_CALM. False then.
  bool count_idle_frame();
  // Adds to the allowance, up to h2_idle_frame_allowance.
  void earn_idle_frames(double frames);

  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::unordered_map<std::int32_t, Stream> streams_;
  std::vector<std::int32_t> completed_;
  std::string out_;
  std::size_t out_taken_ = 0;
  bool failed_ = false;
  Http2Counters counters_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::steady_clock::time_point refilled_at_{};
  double idle_allowance_;
  std::function<void(const Stream&)> answered_stream_end_;
};

}  // namespace tolvar
