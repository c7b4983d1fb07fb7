/*
 * Drives the server side of an HTTP/2 session in memory, without sockets. Bytes go in through
 * receive, finished requests come out of take_requests, answers go back through submit_response,
 * and what is to be written is read from output and released with consume_output. An nghttp2
 * client plays the peer for well-formed traffic, and exchange carries bytes between the two until
 * both are quiet; hand-made frames take its place where the client library would not send such
 * input. Time reaches the session through tick, so the tests of stalls and rates move the clock
 * themselves instead of waiting. The tests look at both ends: what the client saw, and the
 * session's counters, open streams and open files.
 */
#include "http2/http2_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/limits.hpp"
#include "log/access_log_line.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// The peer: a real nghttp2 client session, so that every frame the server
// reads is one a client library made, and every frame it writes is checked
// by one.

struct ClientStream {
  // Taken from the :status pseudo-field and kept as text; it stays empty until a response head has
  // arrived, which also tells a stream without an answer from an answered one.
  std::string status;
  Fields fields;  // regular response fields, in order
  std::string body;
  // Counts whole DATA frames, empty ones included, so zero means that the answer ended on its
  // HEADERS frame.
  int data_frames = 0;
  // Overwritten by each HEADERS frame of the stream, so it reflects the last one received.
  bool headers_end_stream = false;
  // Set for whichever way the stream ended, including a reset by the client itself. Whether the
  // server sent RST_STREAM is told by reset_received.
  bool closed = false;
  std::uint32_t close_code = 0;
  bool reset_received = false;
  std::uint32_t reset_code = 0;
};

// The window set here is announced in the client's SETTINGS and applies to single streams. The
// window of the whole connection keeps its default unless a test widens it separately.
struct ClientOptions {
  std::uint32_t initial_window = NGHTTP2_INITIAL_WINDOW_SIZE;
  // Streams the client believes it may open before the server's SETTINGS
  // arrive (the library's default is 100).
  std::uint32_t assumed_max_streams = 100;
};

// A client session that does no I/O: requests, resets and acknowledgements are queued until drain
// collects them, and feed runs the callbacks that fill the public members. The library holds a
// pointer to this object as its user data, so a Client must not be moved while its session is in
// use.
class Client {
 public:
  explicit Client(ClientOptions options = {}) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Until the server's SETTINGS arrive, the library holds back streams beyond this number. A
    // test that wants to overrun the server's limit has to raise it.
    nghttp2_option_set_peer_max_concurrent_streams(option, options.assumed_max_streams);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new2(&session, callbacks, this, option);
    // The session keeps its own copies of the options and the callbacks, so both objects can be
    // freed as soon as it exists.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // From here on the unique_ptr frees the session; the raw pointer is used just for the call
    // below.
    session_.reset(session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initial_window}};
    // Only queues the frame. The first drain sends the library's connection preface and then these
    // SETTINGS, ahead of the first request.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  }

  nghttp2_session* get() const { return session_.get(); }

  // Opens a stream with exactly these fields (pseudo-fields included);
  // `body` is sent as DATA after them, `endless` sends DATA without end.
  std::int32_t request(const Fields& fields, std::optional<std::string> body = std::nullopt,
                       bool endless = false) {
    // These entries point into the caller's fields. With no flag set the library copies names and
    // values during the submit call, so neither the array nor the fields have to live longer than
    // that.
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : fields) {
      // The library's struct takes non-const pointers although it does not write through them,
      // hence the casts.
      nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // An endless upload has a body even when no bytes were given. An empty string counts as a body
    // too and ends the stream with a DATA frame, while nullopt ends it on the HEADERS.
    const bool has_body = body.has_value() || endless;
    if (has_body) {
      // The library keeps this address and reads from it during later drains. A std::list leaves
      // its elements in place as it grows, where a vector could move them away from under the
      // pointer.
      Upload& upload = uploads_.emplace_back(Upload{body.value_or(""), 0, endless});
      provider.source.ptr = &upload;
      provider.read_callback = read_upload;
    }
    // Without a provider the library puts END_STREAM on the HEADERS frame, so the request is
    // complete with its head.
    const std::int32_t id = nghttp2_submit_request(get(), nullptr, nv.data(), nv.size(),
                                                   has_body ? &provider : nullptr, nullptr);
    // A negative result is an error code of the library, not a stream.
    EXPECT_GT(id, 0);
    // Creates the entry at once, so a stream that never gets an answer is present with its default
    // values.
    streams[id];
    return id;
  }

  // A request without a body to a fixed authority, for tests in which the path or the method is
  // what matters.
  std::int32_t get_request(const std::string& path, const std::string& method = "GET") {
    return request({{":method", method},
                    {":scheme", "https"},
                    {":authority", "example.org"},
                    {":path", path}});
  }

  // Queues the reset; the server learns of it at the next drain whose bytes are passed on.
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Everything the client has to send now.
  std::string drain() {
    std::string bytes;
    for (;;) {
      const std::uint8_t* data = nullptr;
      // The returned memory belongs to the library and holds until the next call, so the bytes are
      // appended before the loop goes round. With an endless upload the loop still ends, because
      // the flow-control windows run out.
      const ssize_t n = nghttp2_session_mem_send(get(), &data);
      EXPECT_GE(n, 0);
      // Zero means that nothing is left to send. An error has already failed the check above and
      // must end the loop as well, or it would spin.
      if (n <= 0) break;
      bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return bytes;
  }

  // The callbacks run inside this call, so the streams map is up to date when it returns. A short
  // count or an error means that the library refused what the server wrote, which fails the
  // calling test. Replies such as acknowledgements and window updates wait for the next drain.
  void feed(std::string_view bytes) {
    const ssize_t n = nghttp2_session_mem_recv(
        get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size()));
  }

  // Filled by the callbacks and read by the tests through operator[], which adds a blank entry for
  // an unknown id instead of failing.
  std::map<std::int32_t, ClientStream> streams;
  bool goaway = false;
  std::uint32_t goaway_code = 0;
  // Holds the value of the latest GOAWAY. A graceful end may send two, the second with a lower
  // stream id, and the tests read it after either one.
  std::int32_t goaway_last_stream = 0;

 private:
  // The library exposes the session as an incomplete type, which plain delete cannot free, so its
  // own function has to do it.
  struct Deleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };
  // The position in sent lasts from one callback to the next, since a body larger than a frame or
  // a window is read in pieces.
  struct Upload {
    std::string bytes;
    std::size_t sent = 0;
    bool endless = false;
  };

  static Client& self(void* user) { return *static_cast<Client*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user) {
    ClientStream& stream = self(user).streams[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), name_length);
    const std::string v(reinterpret_cast<const char*>(value), value_length);
    // Pseudo-fields are no part of the regular list, so the status is kept apart and fields can be
    // compared as a whole with what the answer held.
    if (n == ":status") {
      stream.status = v;
    } else {
      stream.fields.emplace_back(n, v);
    }
    return 0;
  }
  // One DATA frame may arrive here in several pieces, so this appends bytes and leaves the
  // counting of frames to on_frame_recv.
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t length, void* user) {
    self(user).streams[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  // Runs once a frame is complete. For HEADERS that is after on_header has seen the fields, so
  // status and fields are in place by then.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Client& client = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        client.streams[frame->hd.stream_id].headers_end_stream =
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        break;
      case NGHTTP2_DATA:
        ++client.streams[frame->hd.stream_id].data_frames;
        break;
      case NGHTTP2_RST_STREAM:
        client.streams[frame->hd.stream_id].reset_received = true;
        client.streams[frame->hd.stream_id].reset_code = frame->rst_stream.error_code;
        break;
      case NGHTTP2_GOAWAY:
        client.goaway = true;
        client.goaway_code = frame->goaway.error_code;
        client.goaway_last_stream = frame->goaway.last_stream_id;
        break;
      default:
        break;
    }
    return 0;
  }
  // The library calls this when the stream is over for both sides; a normal end carries NO_ERROR,
  // and a reset carries its error code.
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    ClientStream& stream = self(user).streams[id];
    stream.closed = true;
    stream.close_code = code;
    return 0;
  }
  // Called by the library from within drain, when the windows leave room for DATA. The bytes are
  // copied into its buffer, and the result says how many there are.
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
    Upload& upload = *static_cast<Upload*>(source->ptr);
    // The end flag is never set on this path, so the client's side of the stream stays open until
    // a reset closes it.
    if (upload.endless) {
      std::fill_n(buffer, length, 'u');
      return static_cast<ssize_t>(length);
    }
    const std::size_t n = std::min(length, upload.bytes.size() - upload.sent);
    std::copy_n(upload.bytes.data() + upload.sent, n, buffer);
    upload.sent += n;
    // Set together with the last bytes, so that END_STREAM travels on that frame. For an empty
    // body this happens in the first call, which returns zero bytes with the flag.
    if (upload.sent == upload.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::unique_ptr<nghttp2_session, Deleter> session_;
  // Entries stay for the lifetime of the client, since a stream that is waiting for window may
  // still read from its own.
  std::list<Upload> uploads_;
};

// Moves bytes both ways until neither side has anything more to say (or a
// bounded number of rounds). False when the server refused its input.
bool exchange(Http2Session& server, Client& client, int rounds = 10'000) {
  // Once false it stays false, but the loop goes on, so that the server's closing GOAWAY still
  // reaches the client.
  bool accepted = true;
  for (int round = 0; round < rounds; ++round) {
    const std::string to_server = client.drain();
    if (!to_server.empty() && !server.receive(to_server)) accepted = false;
    // Copied before it is consumed, because output gives a view into the session's buffer and the
    // client is fed after that.
    const std::string to_client(server.output());
    server.consume_output(to_client.size());
    if (!to_client.empty()) client.feed(to_client);
    // Both directions have to be silent in the same round, as bytes from one side usually call for
    // replies from the other in the next. Two sides that go on talking, as with an endless upload,
    // are ended by the round limit.
    if (to_server.empty() && to_client.empty()) break;
  }
  return accepted;
}

// Answers every request taken from the server with `make`, and exchanges
// until both sides are quiet.
template <typename Make>
void answer_all(Http2Session& server, Client& client, Make make) {
  // Each request is answered before anything is exchanged, so with several requests the answers
  // wait side by side and their frames may be interleaved.
  for (Http2Request& request : server.take_requests()) {
    server.submit_response(request.stream_id, make(request));
  }
  exchange(server, client);
}

Response text_response(std::string body) {
  Response response;
  response.status = 200;
  // The length has to be taken before the body is moved away in the next statement.
  response.fields = {{"Content-Length", std::to_string(body.size())}};
  response.body = std::move(body);
  return response;
}

// ---------------------------------------------------------------------------
// Raw frames, for what no well-behaved client library sends.

struct Frame {
  // The nine header bytes taken apart; the payload excludes them, and its size stands for the
  // length field.
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Writes the nine-byte frame header by hand: a 24-bit length, type, flags and a 32-bit stream id,
// high byte first. A payload of 300 bytes, 0x12c, gives the length bytes 00 01 2c. Nothing is
// checked, which lets a test build frames that the protocol forbids.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload = {}) {
  std::string bytes;
  const std::size_t length = payload.size();
  bytes += static_cast<char>(length >> 16);
  bytes += static_cast<char>(length >> 8);
  bytes += static_cast<char>(length);
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  bytes += static_cast<char>(stream >> 24);
  bytes += static_cast<char>(stream >> 16);
  bytes += static_cast<char>(stream >> 8);
  bytes += static_cast<char>(stream);
  bytes.append(payload);
  return bytes;
}

// The fixed client preface and the SETTINGS frame that has to follow it. A session that is fed raw
// frames needs these bytes first, or it takes the input for another protocol.
const std::string client_preface =
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + frame(NGHTTP2_SETTINGS, 0, 0);

// A request head in HPACK from the static table only: GET, https, "/",
// and a literal :authority of "a" (indexed name 1, not added to the table).
const std::string get_head =
    "\x82\x87\x84\x01\x01"
    "a"s;

// Splits bytes that start at a frame boundary. An incomplete frame at the end is left out without
// a word, so output that was cut in the middle has to be joined again before it is parsed.
std::vector<Frame> parse_frames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    // Goes through an unsigned type because char may be signed: a byte such as 0xff would
    // otherwise turn into a negative number and spoil the shifts.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    Frame f;
    f.type = byte(3);
    f.flags = byte(4);
    // The top bit of the stream field is reserved and not part of the id, so it is masked off.
    f.stream = ((std::uint32_t{byte(5)} & 0x7f) << 24) | (std::uint32_t{byte(6)} << 16) |
               (std::uint32_t{byte(7)} << 8) | byte(8);
    f.payload = std::string(bytes.substr(9, length));
    frames.push_back(std::move(f));
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// Reads four bytes, high byte first, so 00 00 00 08 gives 8. The caller must pass at least four,
// as the size is not checked.
std::uint32_t be32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// The error code of the GOAWAY among the frames, if there is one.
std::optional<std::uint32_t> goaway_code(std::string_view bytes) {
  for (const Frame& f : parse_frames(bytes)) {
    // The payload starts with four bytes of last stream id and then four of error code, hence the
    // minimum of 8 and the offset of 4. The first GOAWAY decides the result.
    if (f.type == NGHTTP2_GOAWAY && f.payload.size() >= 8) {
      return be32(std::string_view(f.payload).substr(4));
    }
  }
  return std::nullopt;
}

// Everything the server has to write, written.
std::string take_all_output(Http2Session& server) {
  std::string all;
  // The session fills its buffer again as room is made, so one call to output may not show
  // everything. The loop ends at an empty view, and the limit on rounds keeps a session that does
  // not run dry from hanging the test.
  for (int i = 0; i < 10'000; ++i) {
    const std::string_view out = server.output();
    if (out.empty()) break;
    all.append(out);
    server.consume_output(out.size());
  }
  return all;
}

// Asks the kernel about the number, which holds good only until another open reuses it, so a test
// checks right after the expected close.
bool descriptor_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A file of `size` bytes that are not all alike, opened for reading.
struct TestFile {
  explicit TestFile(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      // Multiplying by an odd number gives neighbours different bytes, 0 and then 239 for the
      // first two. Adding i / 251 breaks the repeat every 256 bytes: byte 256 is 1 where byte 0 is
      // 0. A slice read from the wrong offset therefore does not compare equal.
      content += static_cast<char>((i * 7919 + i / 251) & 0xff);
    }
    path = dir.write("file.bin", content);
  }
  // Opens a new descriptor at each call, owned by the caller, so several answers can send the same
  // file without sharing a descriptor.
  FileDescriptor open() const { return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

  test::TempDir dir;
  std::string content;
  std::filesystem::path path;
};

// ---------------------------------------------------------------------------

TEST(Http2Session, PrefaceAndSettingsExchange) {
  Http2Session server;
  // The server speaks first with its SETTINGS, before any byte arrives.
  const std::vector<Frame> first = parse_frames(server.output());
  // Must stop the test here, as front on an empty vector is undefined.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().type, NGHTTP2_SETTINGS);

  Client client;
  EXPECT_TRUE(exchange(server, client));
  nghttp2_session* peer = client.get();
  // The remote settings of the client are those the server announced, so these checks prove that
  // the values went over the wire and were understood.
  EXPECT_EQ(nghttp2_session_get_remote_settings(peer, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
            h2_max_concurrent_streams);
  EXPECT_EQ(nghttp2_session_get_remote_settings(peer, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
            h2_max_header_list_bytes);
  EXPECT_EQ(nghttp2_session_get_remote_settings(peer, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE),
            h2_initial_window_bytes);
  EXPECT_EQ(nghttp2_session_get_remote_settings(peer, NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES), 1u);
  EXPECT_FALSE(client.goaway);
  EXPECT_TRUE(server.wants_read());
  // With nothing left to write and no stream open, the session still wants to read: an idle
  // connection is not a finished one.
  EXPECT_FALSE(server.wants_write());
  EXPECT_FALSE(server.finished());
  EXPECT_EQ(server.open_streams(), 0u);
}

// The head is the complete text, so the order of the lines, the letter case of the names and the
// final blank line are compared as well.
struct HeadCase {
  std::string name;
  Fields fields;
  std::string head;
};

// The fields of a stream are written out as an HTTP/1.1 head. The authority becomes the Host line
// and comes first, wherever a host field stood, and a host field that repeats it is left out.
// Split cookie fields are joined with "; " at the place of the first, so a=1, b=2 and c=3 become
// one line before accept.
TEST(Http2Session, RequestsBecomeHttp1Heads) {
  const HeadCase cases[] = {
      {"GET with :authority",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "example.org"},
        {":path", "/a.html"},
        {"user-agent", "test/1"},
        {"accept", "*/*"}},
       "GET /a.html HTTP/1.1\r\nHost: example.org\r\nuser-agent: test/1\r\naccept: */*\r\n\r\n"},
      {"HEAD",
       {{":method", "HEAD"}, {":scheme", "https"}, {":authority", "a.test:8443"}, {":path", "/"}},
       "HEAD / HTTP/1.1\r\nHost: a.test:8443\r\n\r\n"},
      {"query kept as sent",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/s?q=%20x&b"}},
       "GET /s?q=%20x&b HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"cookie crumbs joined into one line where the first stood",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", "/"},
        {"cookie", "a=1"},
        {"accept", "text/html"},
        {"cookie", "b=2"},
        {"cookie", "c=3"}},
       "GET / HTTP/1.1\r\nHost: a\r\ncookie: a=1; b=2; c=3\r\naccept: text/html\r\n\r\n"},
      {"host field without :authority comes first",
       {{":method", "GET"},
        {":scheme", "https"},
        {":path", "/x"},
        {"accept", "*/*"},
        {"host", "h.test"}},
       "GET /x HTTP/1.1\r\nHost: h.test\r\naccept: */*\r\n\r\n"},
      {"host field naming :authority in other letters",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a.test"},
        {":path", "/h"},
        {"host", "A.Test"}},
       "GET /h HTTP/1.1\r\nHost: a.test\r\n\r\n"},
      {"secrets passed on like any field",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", "/p"},
        {"authorization", "Basic YTpi"},
        {"if-none-match", "\"t\""}},
       "GET /p HTTP/1.1\r\nHost: a\r\nauthorization: Basic YTpi\r\nif-none-match: \"t\"\r\n\r\n"},
  };
  Http2Session server;
  Client client;
  std::map<std::int32_t, const HeadCase*> by_stream;
  // Requests are matched to their rows by stream id, so the test does not depend on the order in
  // which the server hands them out.
  for (const HeadCase& c : cases) by_stream[client.request(c.fields)] = &c;
  ASSERT_TRUE(exchange(server, client));
  const std::vector<Http2Request> requests = server.take_requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const Http2Request& request : requests) {
    SCOPED_TRACE(by_stream.at(request.stream_id)->name);
    EXPECT_EQ(request.request.request.text, by_stream.at(request.stream_id)->head);
  }
  EXPECT_TRUE(server.take_requests().empty());
  EXPECT_EQ(server.counters().requests, std::size(cases));
  // Taking a request does not end its stream; it stays open until it is answered.
  EXPECT_EQ(server.open_streams(), std::size(cases));
}

// What an answered stream keeps for the access log: its request line,
// Referer and User-Agent, each cut at the size the log shows, so a client's
// long fields cost neither memory nor tens of kilobytes a line.
TEST(Http2Session, AnsweredStreamsKeepTheirLoggedFieldsCut) {
  const std::string long_path = "/" + std::string(3000, 'p');
  // Here target holds the method and the path, as the log line does. The expectation cuts that
  // text, so "GET " uses up four of the bytes allowed.
  const struct {
    std::string name;
    Fields fields;
    std::string target;
    std::string referer;
    std::string user_agent;
  } cases[] = {
      {"short fields kept",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", "/x"},
        {"referer", "https://r.test/"},
        {"user-agent", "test/1"}},
       "GET /x",
       "https://r.test/",
       "test/1"},
      {"long fields cut",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", long_path},
        {"referer", std::string(5000, 'r')},
        {"user-agent", std::string(6000, 'u')}},
       ("GET " + long_path).substr(0, max_logged_request_bytes),
       std::string(max_logged_request_bytes, 'r'),
       std::string(max_logged_request_bytes, 'u')},
  };
  Http2Session server;
  Client client;
  // One stream at a time, so the lines come in the order of the cases.
  std::vector<std::vector<std::string>> logged;
  // The log entry is built inside the callback and its strings are copied out, because the stream
  // is lent by reference and is about to end.
  server.on_answered_stream_end([&logged](const Http2Session::Stream& stream) {
    const AccessEntry entry = access_entry_of(stream.request.request, stream.response);
    logged.push_back({entry.request_line, entry.referer, entry.user_agent});
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.request(c.fields);
    ASSERT_TRUE(exchange(server, client));
    answer_all(server, client, [](const Http2Request&) { return text_response("ok"); });
    ASSERT_FALSE(logged.empty());
    // The version is added after the cut, so a logged line can be longer than the limit by the
    // length of " HTTP/2.0".
    EXPECT_EQ(logged.back(),
              (std::vector<std::string>{c.target + " HTTP/2.0", c.referer, c.user_agent}));
  }
  // Each answered stream reports its end exactly once.
  EXPECT_EQ(logged.size(), std::size(cases));
}

// The handler reads the fields of the stream itself: the same values an
// HTTP/1.1 head would give, without the text being parsed.
TEST(Http2Session, RequestsCarryTheFieldsTheHandlerReads) {
  struct FieldCase {
    std::string name;
    Fields fields;
    std::string method;
    std::string target;
    std::string host;
    std::string if_none_match;
    std::string range;
    std::string request_line;
  };
  // The PUT row shows the split between two fields: target is empty, as for HTTP/1.1, while
  // request_line still names the path, so that it can be logged.
  const FieldCase cases[] = {
      {"a document request",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a.test:8443"},
        {":path", "/p?q"},
        {"if-none-match", "\"t\""},
        {"range", "bytes=0-1"}},
       "GET",
       "/p?q",
       "a.test:8443",
       "\"t\"",
       "bytes=0-1",
       "GET /p?q"},
      {"the host field without :authority",
       {{":method", "HEAD"}, {":scheme", "https"}, {":path", "/"}, {"host", "h.test"}},
       "HEAD",
       "/",
       "h.test",
       "",
       "",
       "HEAD /"},
      {"of repeated fields the last",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", "/"},
        {"range", "bytes=0-1"},
        {"range", "bytes=2-3"}},
       "GET",
       "/",
       "a",
       "",
       "bytes=2-3",
       "GET /"},
      {"a method without documents has no target",
       {{":method", "PUT"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/up"}},
       "PUT",
       "",
       "a",
       "",
       "",
       "PUT /up"},
  };
  Http2Session server;
  Client client;
  std::map<std::int32_t, const FieldCase*> by_stream;
  for (const FieldCase& c : cases) by_stream[client.request(c.fields)] = &c;
  ASSERT_TRUE(exchange(server, client));
  const std::vector<Http2Request> requests = server.take_requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const Http2Request& taken : requests) {
    const FieldCase& c = *by_stream.at(taken.stream_id);
    SCOPED_TRACE(c.name);
    const Request& request = taken.request.request;
    EXPECT_EQ(request.version, HttpVersion::http_2);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.requested_host, c.host);
    EXPECT_EQ(request.if_none_match, c.if_none_match);
    EXPECT_EQ(request.range, c.range);
    EXPECT_EQ(request.request_line, c.request_line);
    // Every view points into the request's own text, which outlives the
    // session's stream.
    const std::string& storage = *taken.request.storage;
    // The two checks bound the views from both sides: the method must not start before the
    // storage, and the request line must not end after it. A view into the session's own buffers
    // would normally fail one of them.
    EXPECT_GE(request.method.data(), storage.data());
    EXPECT_LE(request.request_line.data() + request.request_line.size(),
              storage.data() + storage.size());
  }
}

// Values that are not well-formed UTF-8 reach the handler decoded, as an
// HTTP/1.1 head's would; the access log keeps what came.
TEST(Http2Session, FieldsThatAreNotUtf8AreDecodedForTheHandlerOnly) {
  Http2Session server;
  std::vector<AccessEntry> logged;
  server.on_answered_stream_end([&logged](const Http2Session::Stream& stream) {
    logged.push_back(access_entry_of(stream.request.request, stream.response));
  });
  Client client;
  // The byte 0xff cannot occur in UTF-8. The handler is to see the replacement character U+FFFD in
  // its place, which is the three bytes ef bf bd.
  const std::int32_t id = client.request({{":method", "GET"},
                                          {":scheme", "https"},
                                          {":authority", "a"},
                                          {":path", "/"},
                                          {"user-agent", "x\xff"}});
  ASSERT_TRUE(exchange(server, client));
  std::vector<Http2Request> requests = server.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.request.user_agent, "x\xef\xbf\xbd");
  EXPECT_NE(requests[0].request.request.text.find("user-agent: x\xef\xbf\xbd\r\n"),
            std::string_view::npos);
  server.submit_response(id, text_response("ok"));
  exchange(server, client);
  ASSERT_EQ(logged.size(), 1u);
  // The raw byte is expected here, so the log must not be filled from the decoded request that the
  // handler got.
  EXPECT_EQ(logged[0].user_agent, "x\xff");
}

// The five body bytes are counted and discarded, and the handler gets just the head. The declared
// length has to match the body, because HTTP/2 treats a request whose content-length disagrees
// with its DATA as malformed.
TEST(Http2Session, RequestWithBodyIsAnsweredAfterItsBody) {
  Http2Session server;
  Client client;
  const std::int32_t id = client.request({{":method", "POST"},
                                          {":scheme", "https"},
                                          {":authority", "a"},
                                          {":path", "/form"},
                                          {"content-length", "5"}},
                                         "hello");
  ASSERT_TRUE(exchange(server, client));
  const std::vector<Http2Request> requests = server.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.request.text,
            "POST /form HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\n");
  EXPECT_EQ(server.counters().body_bytes_dropped, 5u);
  server.submit_response(id, text_response("done"));
  exchange(server, client);
  EXPECT_EQ(client.streams[id].body, "done");
  EXPECT_TRUE(client.streams[id].closed);
  EXPECT_EQ(client.streams[id].close_code, NGHTTP2_NO_ERROR);
}

TEST(Http2Session, EndlessBodyIsAnsweredThenStopped) {
  Http2Session server;
  Client client;
  const std::int32_t id = client.request(
      {{":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/up"}},
      std::nullopt, true);
  // The client sends as fast as the windows the server returns allow.
  exchange(server, client, 50);
  const std::vector<Http2Request> requests = server.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The stream has not ended, yet its request was handed out: past this many discarded bytes the
  // session stops waiting for the end of the body.
  EXPECT_GT(server.counters().body_bytes_dropped, h2_max_dropped_body_bytes);
  server.submit_response(id, text_response("enough"));
  exchange(server, client, 50);
  EXPECT_EQ(client.streams[id].status, "200");
  EXPECT_EQ(client.streams[id].body, "enough");
  // After the answer, RST_STREAM NO_ERROR tells the client to stop.
  EXPECT_TRUE(client.streams[id].reset_received);
  // NO_ERROR and not a failure code, since the answer is complete and the client may use it; the
  // reset merely ends the upload.
  EXPECT_EQ(client.streams[id].reset_code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(client.streams[id].closed);
  EXPECT_EQ(server.open_streams(), 0u);
}

// There is no expected value in the row, because the result is the same throughout: a reset with
// PROTOCOL_ERROR.
struct BadRequestCase {
  std::string name;
  Fields fields;
};

// The rows share one connection, together with a good request opened after them. A fault that the
// server took for a connection error would lose that request too, so its answer proves that the
// damage stays within each stream.
TEST(Http2Session, MalformedRequestsResetTheirStreamOnly) {
  // (The client library writes names in lower case: upper case is tried
  // with raw frames below.)
  const BadRequestCase cases[] = {
      {"no :authority and no host", {{":method", "GET"}, {":scheme", "https"}, {":path", "/x"}}},
      {"connection-specific field",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", "/"},
        {"connection", "keep-alive"}}},
      {"no :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}},
      {"space in :path",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/a b"}}},
      {"line break in a value",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", "/"},
        {"x-a", "1\r\nHost: evil"}}},
      {"pseudo-field after a regular field",
       {{":method", "GET"}, {":scheme", "https"}, {"accept", "*/*"}, {":path", "/"}}},
      {"host field naming another authority",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a.test"},
        {":path", "/"},
        {"host", "b.test"}}},
      {"second host field naming another authority",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a.test"},
        {":path", "/"},
        {"host", "a.test"},
        {"host", "b.test"}}},
  };
  Http2Session server;
  Client client;
  std::map<std::int32_t, std::string> names;
  for (const BadRequestCase& c : cases) names[client.request(c.fields)] = c.name;
  const std::int32_t good = client.get_request("/fine");
  ASSERT_TRUE(exchange(server, client));
  for (const auto& [id, name] : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(client.streams[id].reset_received);
    EXPECT_EQ(client.streams[id].reset_code, NGHTTP2_PROTOCOL_ERROR);
  }
  // The connection goes on: only the good request is handed out.
  const std::vector<Http2Request> requests = server.take_requests();
  // The bad requests must not be handed out at all, not even as requests to be refused later.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stream_id, good);
  server.submit_response(good, text_response("ok"));
  exchange(server, client);
  EXPECT_EQ(client.streams[good].body, "ok");
  EXPECT_FALSE(client.goaway);
}

TEST(Http2Session, UpperCaseFieldNameResetsTheStream) {
  Http2Session server;
  ASSERT_TRUE(server.receive(client_preface));
  // Clears the SETTINGS and the acknowledgement, so the frames examined below come from the bad
  // request.
  take_all_output(server);
  // The head of get_head plus "User-Agent: x" as a literal with a new name.
  const std::string head = get_head + "\x00\x0aUser-Agent\x01x"s;
  // The added field is a literal with a new name: 00, then the length 0a for the ten letters of
  // "User-Agent", then 01 and the one-byte value. HTTP/2 requires field names in lower case, so
  // the capitals make the request malformed.
  EXPECT_TRUE(server.receive(
      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, head)));
  bool reset = false;
  for (const Frame& f : parse_frames(take_all_output(server))) {
    if (f.type == NGHTTP2_RST_STREAM && f.stream == 1) {
      reset = true;
      EXPECT_EQ(be32(f.payload), std::uint32_t{NGHTTP2_PROTOCOL_ERROR});
    }
    EXPECT_NE(f.type, NGHTTP2_GOAWAY);
  }
  EXPECT_TRUE(reset);
  EXPECT_TRUE(server.take_requests().empty());
  EXPECT_TRUE(server.wants_read());
}

// The answer holds its names in HTTP/1.1 spelling, and the client must see them in lower case, as
// HTTP/2 demands. Values and order stay as they were, so the lists are compared whole.
TEST(Http2Session, ResponseFieldsAndBodyArriveInOrderInLowerCase) {
  Http2Session server;
  Client client;
  const std::int32_t id = client.get_request("/a.html");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 1u);
  Response response;
  response.status = 404;
  response.fields = {
      {"Server", "tolvar/2"},        {"Date", "D"},
      {"Content-Type", "text/html"}, {"Content-Length", "11"},
      {"ETag", "\"abc\""},           {"Last-Modified", "Thu, 01 Jan 1970 00:00:00 GMT"}};
  response.body = "<p>gone</p>"s;
  server.submit_response(id, std::move(response));
  exchange(server, client);
  const ClientStream& got = client.streams[id];
  EXPECT_EQ(got.status, "404");
  const Fields expected = {
      {"server", "tolvar/2"},        {"date", "D"},
      {"content-type", "text/html"}, {"content-length", "11"},
      {"etag", "\"abc\""},           {"last-modified", "Thu, 01 Jan 1970 00:00:00 GMT"}};
  EXPECT_EQ(got.fields, expected);
  EXPECT_EQ(got.body, "<p>gone</p>");
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.close_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(server.open_streams(), 0u);
  EXPECT_EQ(server.counters().responses, 1u);
}

TEST(Http2Session, FileBodyArrivesExactlyOverSeveralFrames) {
  const TestFile file(100 * 1024);
  Http2Session server;
  Client client;
  const std::int32_t id = client.get_request("/file.bin");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 1u);
  // A slice that neither starts nor ends at the file's ends, larger than the
  // client's first window (64 KiB): it needs the client's WINDOW_UPDATEs.
  const std::uint64_t offset = 1000;
  // The file has 102400 bytes, so the slice has 100400 and ends 1000 bytes before the end of the
  // file. Reading too early, too late or too far changes the size or the content.
  const std::uint64_t length = file.content.size() - 2000;
  FileDescriptor fd = file.open();
  // The number is kept because the descriptor itself moves into the answer, and its closing is
  // checked at the end.
  const int raw_fd = fd.get();
  Response response;
  response.fields = {{"Content-Length", std::to_string(length)}};
  response.body = FileSlice{std::move(fd), offset, length};
  server.submit_response(id, std::move(response));
  exchange(server, client);
  const ClientStream& got = client.streams[id];
  EXPECT_EQ(got.status, "200");
  ASSERT_EQ(got.body.size(), length);
  // Compared as a bool, so that a failure does not print two strings of 100 KB.
  EXPECT_TRUE(got.body == file.content.substr(offset, length));
  // The division rounds up to the smallest number of frames that can carry the slice when none
  // exceeds the chunk size. With a chunk of, say, 16384 bytes, 100400 would need at least 7.
  EXPECT_GE(got.data_frames,
            static_cast<int>((length + h2_data_chunk_bytes - 1) / h2_data_chunk_bytes));
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.close_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(server.counters().data_bytes_sent, length);
  // The stream is closed: so is its file.
  EXPECT_FALSE(descriptor_open(raw_fd));
  EXPECT_EQ(server.open_files(), 0u);
}

// The slice promises 50 KiB but the file has 20. The head with status 200 has gone out before this
// shows, so the remaining way to tell the client that the body is incomplete is a reset; ending
// the stream normally would pass the short body off as whole.
TEST(Http2Session, FileThatEndsEarlyResetsTheStream) {
  const TestFile file(20 * 1024);
  Http2Session server;
  Client client;
  const std::int32_t id = client.get_request("/short");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 1u);
  Response response;
  response.body = FileSlice{file.open(), 0, 50 * 1024};  // the file shrank since it was planned
  server.submit_response(id, std::move(response));
  exchange(server, client);
  const ClientStream& got = client.streams[id];
  EXPECT_EQ(got.status, "200");
  EXPECT_LE(got.body.size(), file.content.size());
  EXPECT_TRUE(got.reset_received);
  EXPECT_EQ(got.reset_code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(server.open_streams(), 0u);
  EXPECT_FALSE(client.goaway);
}

struct EmptyBodyCase {
  std::string name;
  std::string method;
  std::uint16_t status;
  // The two forms of an empty body take different routes: a slice of length zero still carries an
  // open descriptor.
  bool file;  // an empty file slice rather than empty bytes
};

// END_STREAM is expected on the HEADERS frame itself. An empty DATA frame after it would be valid
// HTTP/2 too, but the check for zero DATA frames rules it out.
TEST(Http2Session, AnswersWithoutBodyEndOnTheirHeaders) {
  const TestFile file(10);
  const EmptyBodyCase cases[] = {
      {"HEAD", "HEAD", 200, false},
      {"304", "GET", 304, false},
      {"redirect", "GET", 302, false},
      {"empty file slice", "GET", 200, true},
  };
  Http2Session server;
  Client client;
  std::map<std::int32_t, const EmptyBodyCase*> by_stream;
  for (const EmptyBodyCase& c : cases) by_stream[client.get_request("/x", c.method)] = &c;
  exchange(server, client);
  answer_all(server, client, [&](const Http2Request& request) {
    const EmptyBodyCase& c = *by_stream.at(request.stream_id);
    Response response;
    response.status = c.status;
    // HEAD tells the length of the body it does not send.
    if (c.method == "HEAD") response.fields = {{"Content-Length", "1234"}};
    if (c.file) response.body = FileSlice{file.open(), 0, 0};
    return response;
  });
  for (const auto& [id, c] : by_stream) {
    SCOPED_TRACE(c->name);
    const ClientStream& got = client.streams[id];
    EXPECT_EQ(got.status, std::to_string(c->status));
    EXPECT_TRUE(got.headers_end_stream);
    EXPECT_EQ(got.data_frames, 0);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.close_code, NGHTTP2_NO_ERROR);
  }
  EXPECT_EQ(server.counters().responses, std::size(cases));
}

TEST(Http2Session, StreamResetBeforeItsAnswerDropsTheAnswer) {
  const TestFile file(1000);
  Http2Session server;
  Client client;
  const std::int32_t taken = client.get_request("/taken");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 1u);
  client.reset(taken);
  // A second stream is cancelled before its request is even taken.
  const std::int32_t untaken = client.get_request("/untaken");
  exchange(server, client);
  client.reset(untaken);
  exchange(server, client);
  // The cancelled request was waiting to be taken and is withdrawn, so no work is started for a
  // stream that has gone.
  EXPECT_TRUE(server.take_requests().empty());
  EXPECT_EQ(server.open_streams(), 0u);

  FileDescriptor fd = file.open();
  const int raw_fd = fd.get();
  Response response;
  response.body = FileSlice{std::move(fd), 0, 1000};
  // The answer arrives after its stream has ended. It is dropped within the call, and the file it
  // owns is closed there, not at the end of the session.
  server.submit_response(taken, std::move(response));
  EXPECT_FALSE(descriptor_open(raw_fd));
  EXPECT_EQ(server.counters().dropped_responses, 1u);
  // Both resets came from the client, one before and one after its request was taken.
  EXPECT_EQ(server.counters().resets_received, 2u);
  exchange(server, client);
  EXPECT_TRUE(client.streams[taken].body.empty());
  EXPECT_FALSE(client.goaway);
  // Streams that never were are ignored the same way.
  server.submit_response(99, text_response("x"));
  // Client streams have odd ids, so 2 could not be a request, and 99 was not opened. With the
  // answer dropped above, these two make three.
  server.submit_response(2, text_response("x"));
  EXPECT_EQ(server.counters().dropped_responses, 3u);
  EXPECT_TRUE(server.wants_read());
}

// Nothing is exchanged between the two calls, so the second answer meets a stream whose first
// answer is still queued. The first one stands, and the stream is not disturbed.
TEST(Http2Session, SecondAnswerForAStreamIsDropped) {
  Http2Session server;
  Client client;
  const std::int32_t id = client.get_request("/");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 1u);
  server.submit_response(id, text_response("first"));
  server.submit_response(id, text_response("second"));
  exchange(server, client);
  EXPECT_EQ(client.streams[id].body, "first");
  EXPECT_EQ(server.counters().dropped_responses, 1u);
}

TEST(Http2Session, BadPrefaceEndsTheConnectionWithGoaway) {
  Http2Session server;
  const std::string http1 = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // HTTP/1.1 text in place of the preface is a connection error. The call reports it at once,
  // while the GOAWAY that tells the client why is still to be written.
  EXPECT_FALSE(server.receive(http1));
  const std::string out = take_all_output(server);
  EXPECT_EQ(goaway_code(out), NGHTTP2_PROTOCOL_ERROR);
  EXPECT_FALSE(server.wants_read());
  EXPECT_TRUE(server.finished());
  // A refused session stays refused: bytes that would have been a proper start are no longer
  // accepted.
  EXPECT_FALSE(server.receive(client_preface));
}

TEST(Http2Session, StreamsBeyondTheLimitAreRefused) {
  Http2Session server;
  // A client that opens more streams than announced, before it has read the
  // announcement.
  Client client({.assumed_max_streams = 1000});
  // Ten streams over the limit, so exactly ten refusals are expected.
  const std::size_t opened = h2_max_concurrent_streams + 10;
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < opened; ++i)
    ids.push_back(client.get_request("/" + std::to_string(i)));
  // One drain passes the whole batch without feeding anything back, so the client opens its
  // streams not knowing the server's limit. An exchange would let it see the limit and hold the
  // surplus back.
  EXPECT_TRUE(server.receive(client.drain()));
  const std::string out = take_all_output(server);
  client.feed(out);
  std::size_t refused = 0;
  for (const std::int32_t id : ids) {
    if (client.streams[id].reset_received) {
      // REFUSED_STREAM tells the client that the request was not processed and can be sent again,
      // which another code would not promise.
      EXPECT_EQ(client.streams[id].reset_code, NGHTTP2_REFUSED_STREAM);
      ++refused;
    }
  }
  EXPECT_EQ(refused, opened - h2_max_concurrent_streams);
  EXPECT_EQ(server.open_streams(), h2_max_concurrent_streams);
  std::vector<Http2Request> requests = server.take_requests();
  // The comparison below needs the surplus kept out of the queue as well as reset.
  ASSERT_EQ(requests.size(), h2_max_concurrent_streams);
  // Once answered, the streams make room for new ones.
  for (const Http2Request& request : requests) {
    server.submit_response(request.stream_id, text_response("r"));
  }
  exchange(server, client);
  const std::int32_t later = client.get_request("/later");
  exchange(server, client);
  requests = server.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stream_id, later);
  EXPECT_FALSE(client.goaway);
}

// Large files are answered on as many streams as allowed, with the client's windows wide open, so
// flow control does not slow the server. What is left to limit the memory used is the session's
// own output buffer.
TEST(Http2Session, OutputStaysBoundedWhileTheClientDoesNotRead) {
  const TestFile file(256 * 1024);
  Http2Session server;
  Client client({.initial_window = NGHTTP2_MAX_WINDOW_SIZE});
  // The initial window in SETTINGS covers single streams, so the window of the connection, stream
  // 0, has to be widened by a call of its own.
  nghttp2_session_set_local_window_size(client.get(), NGHTTP2_FLAG_NONE, 0,
                                        NGHTTP2_MAX_WINDOW_SIZE);
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < h2_max_concurrent_streams; ++i)
    ids.push_back(client.get_request("/f"));
  exchange(server, client);
  answer_all(server, client, [&](const Http2Request&) {
    Response response;
    response.body = FileSlice{file.open(), 0, file.content.size()};
    return response;
  });
  // answer_all let the client read everything; now stop reading.
  EXPECT_EQ(server.output().size(), 0u);
  for (const std::int32_t id : ids) {
    EXPECT_EQ(client.streams[id].body.size(), file.content.size());
  }

  // A second round, this time the client reads nothing for a while.
  std::vector<std::int32_t> more;
  for (std::size_t i = 0; i < h2_max_concurrent_streams; ++i)
    more.push_back(client.get_request("/g"));
  // The client's bytes go in, but nothing is fed back from here on, which plays a peer that has
  // stopped reading.
  EXPECT_TRUE(server.receive(client.drain()));
  for (const Http2Request& request : server.take_requests()) {
    Response response;
    response.body = FileSlice{file.open(), 0, file.content.size()};
    server.submit_response(request.stream_id, std::move(response));
  }
  // 25 MiB could be sent; what is queued stays within the bound plus one frame.
  const std::size_t bound = h2_output_buffer_bytes + h2_data_chunk_bytes + 9;
  EXPECT_LE(server.output().size(), bound);
  EXPECT_GE(server.output().size(), h2_output_buffer_bytes);
  // While its output is full the session asks for no more input, so a client cannot pile up work
  // by sending without reading.
  EXPECT_FALSE(server.wants_read());
  EXPECT_TRUE(server.wants_write());
  // Asked again without anything consumed, output must not grow: looking at it must not add more
  // frames each time.
  EXPECT_LE(server.output().size(), bound);
  // Writing half of it lets more in, still bounded.
  const std::string written(server.output().substr(0, h2_output_buffer_bytes / 2 + 1));
  // Takes out just over half a buffer, and the client is fed the same bytes, so that the stream of
  // frames stays unbroken for the exchange below.
  server.consume_output(written.size());
  client.feed(written);
  EXPECT_LE(server.output().size(), bound);
  exchange(server, client);
  for (const std::int32_t id : more) {
    EXPECT_EQ(client.streams[id].body.size(), file.content.size());
  }
  EXPECT_EQ(server.open_streams(), 0u);
  EXPECT_EQ(server.open_files(), 0u);
}

// A window of zero forbids DATA but not HEADERS, which flow control does not cover. The heads
// therefore arrive, while the bodies wait with their files open.
TEST(Http2Session, ZeroWindowHoldsDataUntilTheClientOpensIt) {
  const TestFile file(40 * 1024);
  Http2Session server;
  Client client({.initial_window = 0});
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < h2_max_concurrent_streams; ++i)
    ids.push_back(client.get_request("/z"));
  exchange(server, client);
  answer_all(server, client, [&](const Http2Request&) {
    Response response;
    response.body = FileSlice{file.open(), 0, file.content.size()};
    return response;
  });
  // Only heads went out; the streams wait, and so does the session.
  for (const std::int32_t id : ids) {
    EXPECT_EQ(client.streams[id].status, "200");
    EXPECT_TRUE(client.streams[id].body.empty());
  }
  // Nothing can be written until the client acts, so the session must not ask for write events,
  // which would wake its caller for nothing, and must not count as finished either.
  EXPECT_FALSE(server.wants_write());
  EXPECT_FALSE(server.finished());
  EXPECT_EQ(server.open_streams(), h2_max_concurrent_streams);
  // Each waiting answer holds its file (the connection counts them).
  EXPECT_EQ(server.open_files(), h2_max_concurrent_streams);
  // The client opens every stream's window.
  for (const std::int32_t id : ids) {
    // 64 KiB is more than the 40 KiB of a file, so one update is enough for each stream.
    nghttp2_submit_window_update(client.get(), NGHTTP2_FLAG_NONE, id, 64 * 1024);
  }
  exchange(server, client);
  for (const std::int32_t id : ids) {
    // The connection window (64 KiB) stays the client's to extend, which its
    // library does as it reads: every body arrives whole.
    EXPECT_EQ(client.streams[id].body.size(), file.content.size());
  }
  EXPECT_EQ(server.open_streams(), 0u);
  EXPECT_EQ(server.open_files(), 0u);
}

TEST(Http2Session, OversizedHeaderListsResetTheStream) {
  // A HPACK bomb: one 3000-byte field, then the same field again and again,
  // one or two bytes each from the dynamic table.
  Fields bomb = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
  // Sixteen values of 3000 bytes make 48000 once decoded. The entry fits the default HPACK table
  // of 4096 bytes, counted as 6 for the name, 3000 for the value and 32 of overhead, so the
  // repeats can refer to it.
  for (int i = 0; i < 16; ++i) bomb.emplace_back("x-bomb", std::string(3000, 'b'));
  // Plainly too many distinct fields.
  Fields many = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
  // Here the names differ, so the list is long without the help of repeats: forty values of 500
  // bytes are 20000 bytes before names and overhead.
  for (int i = 0; i < 40; ++i) many.emplace_back("x-f" + std::to_string(i), std::string(500, 'v'));
  Http2Session server;
  Client client;
  const std::int32_t bombed = client.request(bomb);
  const std::string sent = client.drain();
  EXPECT_LT(sent.size(), 8 * 1024u);  // what the client spent: a few KiB for 48 KB of fields
  // The input is accepted even though its request is not: an oversized list costs the stream, not
  // the connection.
  EXPECT_TRUE(server.receive(sent));
  const std::int32_t crowded = client.request(many);
  ASSERT_TRUE(exchange(server, client));
  for (const std::int32_t id : {bombed, crowded}) {
    EXPECT_TRUE(client.streams[id].reset_received);
    EXPECT_EQ(client.streams[id].reset_code, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  EXPECT_TRUE(server.take_requests().empty());
  // The header tables are still in step: the connection goes on.
  const std::int32_t next = client.get_request("/after");
  exchange(server, client);
  const std::vector<Http2Request> requests = server.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stream_id, next);
  // Both sides share the HPACK table across streams, so the server has to go on decoding a head
  // that it rejects. Had it skipped the rest of a block, later references would point to other
  // entries, and this head would come out wrong.
  EXPECT_EQ(requests[0].request.request.text, "GET /after HTTP/1.1\r\nHost: example.org\r\n\r\n");
  EXPECT_FALSE(client.goaway);
}

struct FloodCase {
  std::string name;
  std::string bytes;  // after the preface
  std::uint32_t goaway;
};

// Joins the copies into one string, so a whole flood can be handed over in a single call, with no
// output taken in between.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += piece;
  return all;
}

// The repeated part of each flood goes one past its limit. The first case leaves END_HEADERS unset
// so that CONTINUATION frames may follow. The entries of the last case have six bytes, identifier
// 4 and the value 65535, so it is their number that is refused and not their content.
TEST(Http2Session, FloodsEndTheConnection) {
  // Has no END_STREAM, so DATA frames are allowed on the stream and the empty ones count as a
  // flood, not as frames for a closed stream.
  const std::string open_stream = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, get_head);
  const std::string ping = frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
  const std::string settings = frame(NGHTTP2_SETTINGS, 0, 0);
  const FloodCase cases[] = {
      {"CONTINUATION frames without end",
       frame(NGHTTP2_HEADERS, 0, 1, get_head) +
           repeated(frame(NGHTTP2_CONTINUATION, 0, 1), h2_max_continuations + 1),
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"PINGs never read", repeated(ping, h2_max_outbound_acks + 1), NGHTTP2_ENHANCE_YOUR_CALM},
      {"SETTINGS never read", repeated(settings, h2_max_outbound_acks + 1),
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"empty DATA frames",
       open_stream + repeated(frame(NGHTTP2_DATA, 0, 1), h2_idle_frame_allowance + 1),
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"PRIORITY frames",
       repeated(frame(NGHTTP2_PRIORITY, 0, 3, "\0\0\0\0\x10"s), h2_idle_frame_allowance + 1),
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"too many SETTINGS entries",
       frame(NGHTTP2_SETTINGS, 0, 0, repeated("\0\x04\0\0\xff\xff"s, h2_max_settings_entries + 1)),
       NGHTTP2_ENHANCE_YOUR_CALM},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a session of its own, because the flood ends the one it is sent to.
    Http2Session server;
    const bool before = server.receive(client_preface);
    EXPECT_TRUE(before);
    EXPECT_FALSE(server.receive(c.bytes));
    const std::string out = take_all_output(server);
    const std::optional<std::uint32_t> code = goaway_code(out);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.goaway);
    EXPECT_FALSE(server.wants_read());
    // The session is finished once the GOAWAY has been taken; before that there is still something
    // to write.
    EXPECT_TRUE(server.finished());
  }
}

// The error has to get past a long answer that is under way: the GOAWAY must go out without the
// rest of the 1 MiB file being sent first.
TEST(Http2Session, ConnectionErrorWhileAnsweringIsReportedAtOnce) {
  const TestFile file(1024 * 1024);
  Http2Session server;
  Client client({.initial_window = NGHTTP2_MAX_WINDOW_SIZE});
  nghttp2_session_set_local_window_size(client.get(), NGHTTP2_FLAG_NONE, 0,
                                        NGHTTP2_MAX_WINDOW_SIZE);
  const std::int32_t id = client.get_request("/big");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 1u);
  Response response;
  response.body = FileSlice{file.open(), 0, file.content.size()};
  server.submit_response(id, std::move(response));
  // The output is nearly full of DATA when the client breaks the protocol
  // (DATA on stream 0).
  const std::string written(server.output().substr(0, h2_output_buffer_bytes / 4));
  // Makes room in the full buffer, so that the session asks for input again, as a caller would see
  // it before reading.
  server.consume_output(written.size());
  ASSERT_TRUE(server.wants_read());
  EXPECT_FALSE(server.receive(frame(NGHTTP2_DATA, 0, 0, "x")));
  EXPECT_FALSE(server.wants_read());
  const std::string rest = take_all_output(server);
  // The first part may be cut in the middle of a frame, so the rest alone need not start at a
  // frame boundary. Joined, the two give the parser whole frames from the start.
  EXPECT_EQ(goaway_code(written + rest), NGHTTP2_PROTOCOL_ERROR);
  EXPECT_LT(rest.size(), file.content.size());  // the rest of the body is not sent
  EXPECT_TRUE(server.finished());
}

TEST(Http2Session, RapidResetEndsTheConnection) {
  Http2Session server;
  Client client;
  exchange(server, client);
  bool accepted = true;
  std::size_t answered = 0;
  // A round opens a stream, lets the server take the request, and then cancels it. The number of
  // open streams stays at one or none, so the stream limit is no help against this pattern.
  for (std::uint64_t i = 0; i < 2 * h2_reset_burst && accepted; ++i) {
    const std::int32_t id = client.get_request("/r");
    accepted = server.receive(client.drain());
    answered += server.take_requests().size();
    client.reset(id);
    // Once a call is refused, the next one is skipped and the loop ends, so the counters show the
    // state at the cut.
    accepted = accepted && server.receive(client.drain());
  }
  EXPECT_FALSE(accepted);
  // Cut by whichever bound comes first: the library's reset rate or the
  // allowance for frames that do no work; never later than the burst.
  EXPECT_LE(server.counters().resets_received, h2_reset_burst + 1);
  // The lower bound leaves ten resets of slack, so the cut must not come much too early either; a
  // client that cancels now and then has to be tolerated.
  EXPECT_GE(server.counters().resets_received,
            std::min(h2_reset_burst, h2_idle_frame_allowance) - 10);
  const std::string out = take_all_output(server);
  EXPECT_TRUE(goaway_code(out).has_value());
  EXPECT_FALSE(server.wants_read());
  EXPECT_GT(answered, 0u);
}

// The client sends no reset itself, so a count of received resets would miss this pattern. The
// stream window starts at 65535, and adding 2147483647 takes it past the largest value allowed, an
// error of that stream alone. The reset that the server then sends has to count against the
// client.
TEST(Http2Session, ProvokedResetsCountAsIdleFrames) {
  // Each stream is opened and then broken by the client (a WINDOW_UPDATE
  // beyond the largest window), so that the server resets it: the stream limit never binds.
  Http2Session server;
  ASSERT_TRUE(server.receive(client_preface));
  bool accepted = true;
  std::uint32_t id = 1;
  // The ids rise by two because a client's streams have odd numbers and may not be reused.
  for (std::uint64_t i = 0; i < h2_idle_frame_allowance + 1 && accepted; ++i, id += 2) {
    const std::string bytes =
        frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id, get_head) +
        frame(NGHTTP2_WINDOW_UPDATE, 0, id, "\x7f\xff\xff\xff"s);
    accepted = server.receive(bytes);
    // Reading the output in each round keeps unread resets from piling up, so the allowance is
    // what ends the connection.
    take_all_output(server);
  }
  EXPECT_FALSE(accepted);
  EXPECT_EQ(server.counters().idle_frames, h2_idle_frame_allowance + 1);
  EXPECT_TRUE(server.finished());
}

// Once the finish is asked for, the GOAWAY names the last stream that will be served. Stream 1 is
// still open and unanswered, so the session stays readable and unfinished until its answer has
// gone out.
TEST(Http2Session, GracefulFinishLetsStreamsInFlightComplete) {
  Http2Session server;
  Client client;
  const std::int32_t first = client.get_request("/one");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 1u);
  server.finish_gracefully();
  exchange(server, client);
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.goaway_last_stream, first);
  EXPECT_FALSE(server.finished());
  EXPECT_TRUE(server.wants_read());

  // A stream the client opens anyway (raw, since its library knows better)
  // is ignored.
  EXPECT_TRUE(server.receive(
      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 3, get_head)));
  // The late stream is passed over without an error: its bytes were accepted above, but no request
  // comes of them.
  EXPECT_TRUE(server.take_requests().empty());

  server.submit_response(first, text_response("last"));
  exchange(server, client);
  EXPECT_EQ(client.streams[first].body, "last");
  EXPECT_TRUE(client.streams[first].closed);
  EXPECT_EQ(client.streams[first].close_code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(server.finished());
  EXPECT_FALSE(server.wants_read());
  EXPECT_FALSE(server.wants_write());
}

// Covers an end in two steps. The announcement sends a GOAWAY that excludes no stream yet, which
// gives requests already on their way time to arrive, and finish_gracefully then sends the real
// limit. With the second step alone, the crossing request would have been turned away.
TEST(Http2Session, AnnouncedFinishStillServesRequestsUnderWay) {
  Http2Session server;
  Client client;
  exchange(server, client);
  server.announce_finish();
  // A request the client sent before the notice reached it.
  const std::int32_t crossing = client.get_request("/crossing");
  server.receive(client.drain());
  client.feed(take_all_output(server));
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_code, NGHTTP2_NO_ERROR);
  // The largest possible stream id, 2147483647: the client should open no new streams, but the
  // ones it has opened still count.
  EXPECT_EQ(client.goaway_last_stream, (1u << 31) - 1);
  std::vector<Http2Request> requests = server.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stream_id, crossing);
  server.finish_gracefully();
  server.submit_response(crossing, text_response("served"));
  exchange(server, client);
  // The second GOAWAY lowers the limit to the last stream actually taken.
  EXPECT_EQ(client.goaway_last_stream, crossing);
  EXPECT_EQ(client.streams[crossing].body, "served");
  EXPECT_TRUE(server.finished());
}

// A GOAWAY from the client does not cancel what it has asked for, so the session waits for the
// answer. The client's library has ended its own session by then, so the output is taken here
// without being fed to it.
TEST(Http2Session, ClientGoawayFinishesOnceStreamsAreAnswered) {
  Http2Session server;
  Client client;
  const std::int32_t id = client.get_request("/bye");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 1u);
  nghttp2_session_terminate_session(client.get(), NGHTTP2_NO_ERROR);
  server.receive(client.drain());
  EXPECT_FALSE(server.finished());
  server.submit_response(id, text_response("x"));
  take_all_output(server);
  EXPECT_TRUE(server.finished());
}

// ---------------------------------------------------------------------------
// Control frames: a client that sends them faster than the allowance refills
// is cut, however promptly it reads the acknowledgements.

using SteadyClock = std::chrono::steady_clock;

// The frame has to be harmless when sent once, so that the number of frames is the sole reason for
// the cut.
struct ControlFloodCase {
  std::string name;
  std::string piece;  // one frame, sent again and again
};

// The pieces are valid frames of little use: a SETTINGS entry that repeats the value 100, a window
// update of one byte, a reset for a stream that is already closed. The clock is set once and does
// not move, so the allowance gets no refill while the frames arrive.
TEST(Http2Session, ControlFrameFloodsEndTheConnectionEvenWhenAcknowledgementsAreRead) {
  const ControlFloodCase cases[] = {
      {"PING", frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'))},
      {"SETTINGS", frame(NGHTTP2_SETTINGS, 0, 0, "\0\x03\0\0\0\x64"s)},
      {"WINDOW_UPDATE", frame(NGHTTP2_WINDOW_UPDATE, 0, 0, "\0\0\0\x01"s)},
      {"PRIORITY", frame(NGHTTP2_PRIORITY, 0, 3, "\0\0\0\0\x10"s)},
      {"RST_STREAM on a closed stream", frame(NGHTTP2_RST_STREAM, 0, 1, "\0\0\0\x08"s)},
  };
  for (const ControlFloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Session server;
    server.tick(SteadyClock::now());
    ASSERT_TRUE(server.receive(client_preface));
    // A closed stream 1 for the resets.
    ASSERT_TRUE(server.receive(
        frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, get_head)));
    std::vector<Http2Request> taken = server.take_requests();
    ASSERT_EQ(taken.size(), 1u);
    server.submit_response(1, text_response("x"));
    std::string out = take_all_output(server);
    // Sent in batches of 50, each answer read before the next batch: the
    // library's bound on unread acknowledgements never binds.
    const std::string batch = repeated(c.piece, 50);
    std::size_t sent = 0;
    bool accepted = true;
    for (int round = 0; round < 200 && accepted; ++round) {
      accepted = server.receive(batch);
      // Counts a batch even when it was refused part of the way through, so the bound below leaves
      // two batches of slack above the allowance.
      sent += 50;
      out += take_all_output(server);
    }
    EXPECT_FALSE(accepted);
    EXPECT_LE(sent, h2_idle_frame_allowance + 100);
    EXPECT_EQ(goaway_code(out), NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_TRUE(server.finished());
  }
}

TEST(Http2Session, ControlFramesAtAModestRateAreNeverCut) {
  const std::string ping = frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
  Http2Session server;
  SteadyClock::time_point now = SteadyClock::now();
  server.tick(now);
  ASSERT_TRUE(server.receive(client_preface));
  // Ten times the allowance over about an hour: ten a second at most.
  for (std::uint64_t i = 0; i < 10 * h2_idle_frame_allowance; ++i) {
    // One ping every 400 milliseconds is 2.5 a second. The time is made up and handed to tick, so
    // the allowance refills without the test having to wait.
    now += std::chrono::milliseconds(400);
    server.tick(now);
    ASSERT_TRUE(server.receive(ping)) << "cut after " << i << " pings";
    // The acknowledgements are taken each time, as too many unread ones would end the connection
    // for another reason.
    take_all_output(server);
  }
  EXPECT_TRUE(server.wants_read());
}

TEST(Http2Session, WindowUpdatesOfALongDownloadAreNeverCut) {
  // A client with a small window returns it in many small updates: far more
  // of them than the allowance holds, earned by the data sent.
  const TestFile file(16 * 1024 * 1024);
  Http2Session server;
  // 16 MiB through a window of 16 KiB means the window has to be filled 1024 times over, with the
  // client handing space back along the way.
  Client client({.initial_window = 16 * 1024});
  const std::int32_t id = client.get_request("/big");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 1u);
  Response response;
  response.body = FileSlice{file.open(), 0, file.content.size()};
  server.submit_response(id, std::move(response));
  // Needs more rounds than the default, since a round moves no more than the small window allows.
  EXPECT_TRUE(exchange(server, client, 100'000));
  EXPECT_EQ(client.streams[id].body.size(), file.content.size());
  // The updates are counted as idle frames and exceed the plain allowance, yet the connection
  // survives: sending data has to earn the client more of it. Without this check the test could
  // pass because there were too few updates to matter.
  EXPECT_GT(server.counters().idle_frames, h2_idle_frame_allowance);
  EXPECT_FALSE(client.goaway);
}

// ---------------------------------------------------------------------------
// Answers that stand still are reset one by one, whatever the connection does.

TEST(Http2Session, AnAnswerThatDoesNotMoveIsResetAfterTheStallLimit) {
  const TestFile file(1024 * 1024);
  Http2Session server;
  const SteadyClock::time_point start = SteadyClock::now();
  // The session knows the time only from tick, so it has to be set before the answers are
  // submitted, or their stall limits would run from another moment.
  server.tick(start);
  // Stream windows shut: heads go out, bodies wait.
  Client client({.initial_window = 0});
  const std::int32_t stuck = client.get_request("/stuck");
  const std::int32_t moving = client.get_request("/moving");
  exchange(server, client);
  for (const Http2Request& request : server.take_requests()) {
    Response response;
    response.body = FileSlice{file.open(), 0, file.content.size()};
    server.submit_response(request.stream_id, std::move(response));
  }
  exchange(server, client);
  ASSERT_EQ(server.open_files(), 2u);
  // The earliest deadline among the waiting answers, so a caller can sleep until then and call
  // reset_stalled_streams.
  EXPECT_EQ(server.stall_deadline(), start + write_stall_limit);

  // Just before the limit the client opens one stream's window a little:
  // that answer moves, the other one still stands.
  const SteadyClock::time_point moved = start + write_stall_limit - std::chrono::seconds(1);
  server.tick(moved);
  nghttp2_submit_window_update(client.get(), NGHTTP2_FLAG_NONE, moving, 16 * 1024);
  ASSERT_TRUE(server.receive(client.drain()));
  // Taking the output is what sends the 16 KiB now allowed, and this progress starts the moving
  // answer's limit afresh at the time of the last tick.
  client.feed(take_all_output(server));
  EXPECT_EQ(server.reset_stalled_streams(), 0u);
  // Unchanged, because the stuck answer still has the earlier deadline.
  EXPECT_EQ(server.stall_deadline(), start + write_stall_limit);

  server.tick(start + write_stall_limit);
  const std::uint64_t idle_before = server.counters().idle_frames;
  EXPECT_EQ(server.reset_stalled_streams(), 1u);
  // The stuck answer and its file are let go; the moving one keeps its own.
  EXPECT_EQ(server.open_files(), 1u);
  EXPECT_EQ(server.counters().stalled_streams, 1u);
  // With the stuck answer gone, the deadline is that of the other one, counted from its last
  // progress and not from the start.
  EXPECT_EQ(server.stall_deadline(), moved + write_stall_limit);
  // Our own reset is no fault of the client's.
  EXPECT_EQ(server.counters().idle_frames, idle_before);
  client.feed(take_all_output(server));
  EXPECT_TRUE(client.streams[stuck].reset_received);
  EXPECT_EQ(client.streams[stuck].reset_code, NGHTTP2_CANCEL);
  EXPECT_FALSE(client.streams[moving].reset_received);
  EXPECT_FALSE(client.goaway);
}

// Refusing ends the stream with a code that tells the client the request was not acted on. The
// ticket ends too, so work already begun for it can stop, and the refusal is not held against the
// client's allowance.
TEST(Http2Session, ARefusedStreamMayBeSentAgain) {
  Http2Session server;
  Client client;
  const std::int32_t id = client.get_request("/later");
  exchange(server, client);
  std::vector<Http2Request> requests = server.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::uint64_t idle_before = server.counters().idle_frames;
  server.refuse_stream(id);
  exchange(server, client);
  EXPECT_TRUE(client.streams[id].reset_received);
  EXPECT_EQ(client.streams[id].reset_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_TRUE(requests[0].ticket->ended());
  EXPECT_EQ(server.open_streams(), 0u);
  EXPECT_EQ(server.counters().idle_frames, idle_before);
  // An answer that comes anyway is dropped.
  server.submit_response(id, text_response("late"));
  EXPECT_EQ(server.counters().dropped_responses, 1u);
}

// ---------------------------------------------------------------------------
// Work for a stream away from the session learns when the stream has gone.

TEST(Http2Session, TicketsEndWithTheirStreamsAndWithTheSession) {
  // Held outside the block, so that the tickets outlive the session and can be asked after it has
  // gone.
  std::shared_ptr<StreamTicket> cancelled;
  std::shared_ptr<StreamTicket> answered;
  std::shared_ptr<StreamTicket> pending;
  {
    Http2Session server;
    Client client;
    const std::int32_t a = client.get_request("/a");
    const std::int32_t b = client.get_request("/b");
    const std::int32_t c = client.get_request("/c");
    exchange(server, client);
    for (Http2Request& request : server.take_requests()) {
      ASSERT_NE(request.ticket, nullptr);
      if (request.stream_id == a) cancelled = request.ticket;
      if (request.stream_id == b) answered = request.ticket;
      if (request.stream_id == c) pending = request.ticket;
    }
    ASSERT_TRUE(cancelled && answered && pending);
    client.reset(a);
    exchange(server, client);
    EXPECT_TRUE(cancelled->ended());
    EXPECT_FALSE(answered->ended());
    server.submit_response(b, text_response("b"));
    exchange(server, client);
    EXPECT_EQ(client.streams[b].body, "b");
    // The ticket ends when the answer has been delivered and its stream closed; the one still
    // pending is untouched by that.
    EXPECT_TRUE(answered->ended());
    EXPECT_FALSE(pending->ended());
    // The cancelled stream and the answered one no longer count, which leaves the third.
    EXPECT_EQ(server.awaiting_answers(), 1u);
  }
  // The connection has gone with the session.
  EXPECT_TRUE(pending->ended());
}

TEST(Http2Session, AnAnswerKeepsItsDescriptorPlaceOnlyWhileItHoldsAFile) {
  const TestFile file(1000);
  // Declared before the session so that it is destroyed after it: an answer still waiting in the
  // session may hold a share that refers to this budget.
  DescriptorBudget budget(10);
  Http2Session server;
  Client client({.initial_window = 0});
  const std::int32_t with_file = client.get_request("/file");
  const std::int32_t with_text = client.get_request("/text");
  exchange(server, client);
  ASSERT_EQ(server.take_requests().size(), 2u);
  // Two places are taken first, and each share below then stands for one of them. Creating a share
  // does not take another place, as the counts that follow show.
  ASSERT_TRUE(budget.try_take());
  ASSERT_TRUE(budget.try_take());
  Response response;
  response.body = FileSlice{file.open(), 0, file.content.size()};
  server.submit_response(with_file, std::move(response), DescriptorShare(budget, 1));
  server.submit_response(with_text, text_response("t"), DescriptorShare(budget, 1));
  // The text answer's place is given back at once; the file's is held while
  // the client's window keeps its body waiting.
  EXPECT_EQ(budget.in_use(), 1u);
  nghttp2_submit_window_update(client.get(), NGHTTP2_FLAG_NONE, with_file, 64 * 1024);
  nghttp2_submit_window_update(client.get(), NGHTTP2_FLAG_NONE, with_text, 64 * 1024);
  exchange(server, client);
  EXPECT_EQ(client.streams[with_file].body.size(), file.content.size());
  // The file's place comes back once its body has been sent and the stream is closed, without a
  // call to release it.
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace tolvar
