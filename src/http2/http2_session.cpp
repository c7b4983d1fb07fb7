#include "http2/http2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "http/field_request.hpp"
#include "http1/request_parser.hpp"
#include "lib/ascii.hpp"
#include "lib/limits.hpp"
#include "lib/utf8.hpp"

namespace tolvar {

namespace {

using namespace std::string_view_literals;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

std::string_view view(const std::uint8_t* bytes, std::size_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

SharedRequest make_request(const Http2Session::Stream& stream, bool decode) {
  return make_field_request(
      {stream.method, stream.path, stream.authority, stream.host, stream.fields},
      HttpVersion::http_2, decode);
}

}  // namespace

// The library's callbacks, with the session as user data.
struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static Stream* find(Http2Session& session, std::int32_t stream_id) {
    const auto it = session.streams_.find(stream_id);
    return it == session.streams_.end() ? nullptr : &it->second;
  }

  static void complete(Http2Session& session, std::int32_t stream_id, Stream& stream) {
    if (stream.requested) return;
    stream.requested = true;
    session.completed_.push_back(stream_id);
  }

  static int on_begin_frame(nghttp2_session* /*session*/, const nghttp2_frame_hd* header,
                            void* user_data) {
    // Control frames are counted before the library looks at them: it may
    // drop some without a word (declined priorities, streams it forgot), and
    // answers others (PING, SETTINGS) whatever they cost.
    switch (header->type) {
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
      case NGHTTP2_WINDOW_UPDATE:
      case NGHTTP2_PRIORITY:
      case NGHTTP2_RST_STREAM:
        // Past the allowance nothing more of the input is read.
        if (!self(user_data).count_idle_frame()) return NGHTTP2_ERR_CALLBACK_FAILURE;
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                              void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self(user_data).streams_.try_emplace(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name_bytes, std::size_t name_length,
                       const std::uint8_t* value_bytes, std::size_t value_length,
                       std::uint8_t /*flags*/, void* user_data) {
    Http2Session& owner = self(user_data);
    const std::int32_t stream_id = frame->hd.stream_id;
    Stream* stream = find(owner, stream_id);
    if (stream == nullptr) return 0;
    // HTTP/2's measure of a header list, trailers included; the limit holds
    // however much the HPACK table expanded the few bytes that came.
    stream->header_bytes += name_length + value_length + 32;
    if (stream->header_bytes > h2_max_header_list_bytes) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // Trailers carry nothing the handler reads.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::string_view name = view(name_bytes, name_length);
    const std::string_view value = view(value_bytes, value_length);
    // The library has checked names and values already; the head must never
    // hold a line break or NUL whatever it lets through.
    if (value.find_first_of("\r\n\0"sv) != std::string_view::npos) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_PROTOCOL_ERROR);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (name == ":method") {
      stream->method = value;
    } else if (name == ":path") {
      stream->path = value;
    } else if (name == ":authority") {
      stream->authority = value;
    } else if (name == "host") {
      // A host field naming another authority than :authority makes the
      // request malformed: which of the two chose the host would be a guess.
      if (!stream->authority.empty() && !equals_ignoring_case(value, stream->authority)) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_PROTOCOL_ERROR);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      if (stream->host.empty()) stream->host = value;
    } else if (!name.starts_with(':')) {
      stream->fields.push_back({std::string(name), std::string(value)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                           void* user_data) {
    Http2Session& owner = self(user_data);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if (frame->hd.type == NGHTTP2_DATA && frame->hd.length == 0 && !end_stream &&
            !owner.count_idle_frame()) {
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        if (end_stream) {
          if (Stream* stream = find(owner, frame->hd.stream_id)) {
            complete(owner, frame->hd.stream_id, *stream);
          }
        }
        break;
      case NGHTTP2_RST_STREAM:
        ++owner.counters_.resets_received;
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* /*session*/, std::uint8_t /*flags*/,
                                std::int32_t stream_id, const std::uint8_t* /*data*/,
                                std::size_t length, void* user_data) {
    // The body is dropped; the library returns the window by itself.
    Http2Session& owner = self(user_data);
    owner.counters_.body_bytes_dropped += length;
    if (Stream* stream = find(owner, stream_id)) {
      stream->body_bytes += length;
      // A long body is not waited for: the request is answered now.
      if (stream->body_bytes > h2_max_dropped_body_bytes) complete(owner, stream_id, *stream);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* /*session*/, std::int32_t stream_id,
                             std::uint32_t /*error_code*/, void* user_data) {
    // Its response, and the file of its body, go with it.
    Http2Session& owner = self(user_data);
    Stream* const stream = find(owner, stream_id);
    if (stream == nullptr) return 0;
    if (stream->ticket) stream->ticket->end();
    if (owner.answered_stream_end_ && stream->answered) owner.answered_stream_end_(*stream);
    owner.streams_.erase(stream_id);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Session& owner = self(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) owner.failed_ = true;
        break;
      case NGHTTP2_RST_STREAM:
        ++owner.counters_.resets_sent;
        // Our own resets (a file cut short, a head too long to send, a
        // stream refused or stalled) are not the client's doing.
        switch (frame->rst_stream.error_code) {
          case NGHTTP2_NO_ERROR:
          case NGHTTP2_INTERNAL_ERROR:
          case NGHTTP2_REFUSED_STREAM:
          case NGHTTP2_CANCEL:
            break;
          default:
            owner.count_idle_frame();
            break;
        }
        break;
      case NGHTTP2_DATA:
        owner.counters_.data_bytes_sent += frame->hd.length;
        // The client returns window as it reads: a control frame or two.
        owner.earn_idle_frames(h2_idle_frames_per_data_frame);
        [[fallthrough]];
      case NGHTTP2_HEADERS: {
        Stream* const stream = find(owner, frame->hd.stream_id);
        if (stream != nullptr) stream->moved = owner.now_;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          if (stream != nullptr) stream->sent_all = true;
          ++owner.counters_.responses;
          owner.earn_idle_frames(1);
          // Answered before its body ended: the client may stop sending it.
          if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_NO_ERROR);
          }
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int /*error*/,
                               void* /*user_data*/) {
    // A response head that could not be sent (too long) leaves the stream
    // without an answer: reset it so that the client does not wait.
    if (frame->hd.type == NGHTTP2_HEADERS) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_INTERNAL_ERROR);
    }
    return 0;
  }

  // The next piece of a response body, as much as flow control allows and
  // at most h2_data_chunk_bytes (the library asks for no more than a frame).
  static ssize_t read_body(nghttp2_session* /*session*/, std::int32_t stream_id,
                           std::uint8_t* buffer, std::size_t length, std::uint32_t* data_flags,
                           nghttp2_data_source* /*source*/, void* user_data) {
    Stream* stream = find(self(user_data), stream_id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Body& body = stream->response.body;
    const std::uint64_t total = body_size(body);
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>({length, h2_data_chunk_bytes, total - stream->body_given}));
    if (const auto* text = std::get_if<std::string>(&body)) {
      std::memcpy(buffer, text->data() + stream->body_given, wanted);
    } else {
      const FileSlice& slice = std::get<FileSlice>(body);
      std::size_t got = 0;
      while (got < wanted) {
        const ssize_t n = ::pread(slice.file.get(), buffer + got, wanted - got,
                                  static_cast<off_t>(slice.offset + stream->body_given + got));
        if (n < 0 && errno == EINTR) continue;
        // The file shrank or cannot be read: the stream is reset
        // (INTERNAL_ERROR), the client knows its body is cut short.
        if (n <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        got += static_cast<std::size_t>(n);
      }
    }
    stream->body_given += wanted;
    if (stream->body_given == total) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(wanted);
  }
};

void Http2Session::SessionDeleter::operator()(nghttp2_session* session) const {
  nghttp2_session_del(session);
}

Http2Session::Http2Session() : idle_allowance_(static_cast<double>(h2_idle_frame_allowance)) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) throw std::bad_alloc();
  const std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks.get(), Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(),
                                                          Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(),
                                                            Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(),
                                                         Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks.get(),
                                                           Callbacks::on_frame_not_send);

  nghttp2_option* raw_option = nullptr;
  if (nghttp2_option_new(&raw_option) != 0) throw std::bad_alloc();
  const std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  nghttp2_option_set_max_settings(option.get(), h2_max_settings_entries);
  nghttp2_option_set_max_outbound_ack(option.get(), h2_max_outbound_acks);
  nghttp2_option_set_max_deflate_dynamic_table_size(option.get(), h2_header_table_bytes);
  nghttp2_option_set_max_send_header_block_length(option.get(), h2_max_sent_head_bytes);
  nghttp2_option_set_stream_reset_rate_limit(option.get(), h2_reset_burst, h2_resets_per_second);
  nghttp2_option_set_max_continuations(option.get(), h2_max_continuations);
  // Closed streams are not kept for the priority tree (there is none, see
  // the settings below).
  nghttp2_option_set_no_closed_streams(option.get(), 1);

  nghttp2_session* raw_session = nullptr;
  if (nghttp2_session_server_new2(&raw_session, callbacks.get(), this, option.get()) != 0) {
    throw std::bad_alloc();
  }
  session_.reset(raw_session);

  // RFC 7540 priorities are declined: no dependency tree to keep or to be
  // attacked through; the library then schedules by the priority field.
  const std::array<nghttp2_settings_entry, 5> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2_max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, h2_initial_window_bytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(h2_max_header_list_bytes)},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, h2_header_table_bytes},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(),
                              settings.size()) != 0) {
    throw std::bad_alloc();
  }
}

Http2Session::~Http2Session() {
  // Work for streams still open is for nobody now.
  for (auto& [stream_id, stream] : streams_) {
    if (stream.ticket) stream.ticket->end();
  }
}

bool Http2Session::receive(std::span<const char> bytes) {
  if (failed_) return false;
  const ssize_t result = nghttp2_session_mem_recv(
      session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (result < 0) {
    // The library stops at once on a flood (acknowledgements piling up, a
    // head in too many CONTINUATION frames) or a bad preface, and leaves the
    // GOAWAY to us.
    const bool flood =
        result == NGHTTP2_ERR_FLOODED || result == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    fail(flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
  }
  // A GOAWAY the library queued for a fault of the client goes before any
  // DATA: topping the output up takes it, and says whether there was one.
  fill_output(true);
  return !failed_;
}

std::vector<Http2Request> Http2Session::take_requests() {
  std::vector<Http2Request> requests;
  requests.reserve(completed_.size());
  for (const std::int32_t stream_id : completed_) {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) continue;  // cancelled meanwhile
    Stream& stream = it->second;
    stream.ticket = std::make_shared<StreamTicket>();
    SharedRequest request = make_request(stream, false);
    // The access log reads the request as it came when the stream ends; the
    // handler reads it decoded where it is not well-formed UTF-8.
    if (answered_stream_end_) stream.request = request;
    if (!is_valid_utf8(request.request.text)) request = make_request(stream, true);
    requests.push_back({stream_id, std::move(request), stream.ticket});
    // What the head was made of is not needed any more.
    stream.method = {};
    stream.path = {};
    stream.authority = {};
    stream.host = {};
    stream.fields = {};
    ++counters_.requests;
  }
  completed_.clear();
  return requests;
}

void Http2Session::submit_response(std::int32_t stream_id, Response response,
                                   DescriptorShare descriptor) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end() || it->second.answered || !it->second.requested) {
    ++counters_.dropped_responses;
    return;  // the response and its file go here
  }
  Stream& stream = it->second;
  stream.answered = true;
  stream.moved = now_;
  stream.response = std::move(response);
  // Only a file held until the stream ends keeps its place in the budget.
  if (std::holds_alternative<FileSlice>(stream.response.body)) {
    stream.descriptor = std::move(descriptor);
  }

  const std::string status = std::to_string(stream.response.status);
  std::vector<std::string> names;
  names.reserve(stream.response.fields.size());
  std::vector<nghttp2_nv> head;
  head.reserve(stream.response.fields.size() + 1);
  const auto add = [&head](std::string_view name, std::string_view value) {
    // The library copies names and values before submit returns.
    head.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (const HeaderField& field : stream.response.fields) {
    std::string& name = names.emplace_back(field.name);
    std::transform(name.begin(), name.end(), name.begin(), lower_ascii);
    add(name, field.value);
  }
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_body;
  const bool has_body = body_size(stream.response.body) > 0;
  const int result = nghttp2_submit_response(session_.get(), stream_id, head.data(), head.size(),
                                             has_body ? &provider : nullptr);
  if (result != 0) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  }
  fill_output();
}

void Http2Session::refuse_stream(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end() || it->second.answered) return;
  it->second.answered = true;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
  fill_output();
}

void Http2Session::tick(std::chrono::steady_clock::time_point now) {
  if (now <= now_) return;
  now_ = now;
}

std::optional<std::chrono::steady_clock::time_point> Http2Session::stall_deadline() const {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& [stream_id, stream] : streams_) {
    if (!stream.answered || stream.sent_all) continue;
    if (!first || stream.moved < *first) first = stream.moved;
  }
  if (first) *first += write_stall_limit;
  return first;
}

std::size_t Http2Session::reset_stalled_streams() {
  std::vector<std::int32_t> stalled;
  for (const auto& [stream_id, stream] : streams_) {
    if (stream.answered && !stream.sent_all && stream.moved + write_stall_limit <= now_) {
      stalled.push_back(stream_id);
    }
  }
  for (const std::int32_t stream_id : stalled) {
    // Once its reset is sent the stream closes, and its file with it.
    streams_.at(stream_id).sent_all = true;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  }
  counters_.stalled_streams += stalled.size();
  if (!stalled.empty()) fill_output(true);
  return stalled.size();
}

std::string_view Http2Session::output() {
  fill_output();
  return std::string_view(out_).substr(out_taken_);
}

void Http2Session::consume_output(std::size_t bytes) {
  out_taken_ = std::min(out_.size(), out_taken_ + bytes);
  // An idle connection keeps no output buffer.
  if (out_taken_ == out_.size()) {
    out_ = std::string();
    out_taken_ = 0;
  }
}

bool Http2Session::wants_read() const {
  return !failed_ && nghttp2_session_want_read(session_.get()) != 0 &&
         out_.size() - out_taken_ < h2_output_buffer_bytes;
}

bool Http2Session::wants_write() {
  return !output().empty();
}

bool Http2Session::finished() {
  if (!output().empty()) return false;
  return failed_ || (nghttp2_session_want_read(session_.get()) == 0 &&
                     nghttp2_session_want_write(session_.get()) == 0);
}

void Http2Session::announce_finish() {
  nghttp2_submit_shutdown_notice(session_.get());
  fill_output();
}

void Http2Session::finish_gracefully() {
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  fill_output();
}

std::size_t Http2Session::open_streams() const {
  return streams_.size();
}

std::size_t Http2Session::awaiting_answers() const {
  return static_cast<std::size_t>(std::count_if(
      streams_.begin(), streams_.end(),
      [](const auto& entry) { return entry.second.requested && !entry.second.answered; }));
}

std::size_t Http2Session::open_files() const {
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [](const auto& entry) {
        const Stream& stream = entry.second;
        return stream.answered && std::holds_alternative<FileSlice>(stream.response.body);
      }));
}

void Http2Session::fill_output(bool top_up) {
  // Taken only when less than half is left, so that the bytes left are
  // moved once per half buffer written, not once per write.
  const std::size_t pending = out_.size() - out_taken_;
  if (pending >= (top_up ? h2_output_buffer_bytes : h2_output_buffer_bytes / 2)) return;
  out_.erase(0, out_taken_);
  out_taken_ = 0;
  while (out_.size() < h2_output_buffer_bytes) {
    const std::uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(session_.get(), &data);
    if (length < 0) {  // out of memory: nothing more can be sent
      failed_ = true;
      break;
    }
    if (length == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
}

void Http2Session::fail(std::uint32_t error_code) {
  if (failed_) return;
  failed_ = true;
  nghttp2_session_terminate_session(session_.get(), error_code);
}

bool Http2Session::count_idle_frame() {
  ++counters_.idle_frames;
  if (now_ > refilled_at_) {
    if (refilled_at_ != std::chrono::steady_clock::time_point{}) {
      earn_idle_frames(std::chrono::duration<double>(now_ - refilled_at_).count() *
                       h2_idle_frames_per_second);
    }
    refilled_at_ = now_;
  }
  if (idle_allowance_ < 1) {
    fail(NGHTTP2_ENHANCE_YOUR_CALM);
    return false;
  }
  idle_allowance_ -= 1;
  return true;
}

void Http2Session::earn_idle_frames(double frames) {
  idle_allowance_ =
      std::min(idle_allowance_ + frames, static_cast<double>(h2_idle_frame_allowance));
}

}  // namespace tolvar
