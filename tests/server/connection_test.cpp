/*
 * Tests how one connection is served, from reading the request head to writing the answer and
 * closing. The first part runs serve_connection over a fake transport that plays back scripted
 * reads and takes a limited number of bytes, so each failure can be placed exactly. A table for
 * find_head_end then fixes where a head ends. The last part runs PlainTransport over real
 * connected sockets and covers deadlines, large bodies, file slices, a vanished or stalled peer,
 * and the lingering close. Tests that write more than the socket buffers hold need a second thread
 * reading the other end, unless the stall itself is being tested.
 */
#include "server/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lib/limits.hpp"
#include "lib/log.hpp"
#include "server/plain_transport.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::log_messages;
using test::StdoutCapture;

// The connection's debug lines are checked: this program logs at level debug.
const bool debug_level_requested = test::use_debug_log_level();

// One step of the script. `bytes` counts only with status data; for the other statuses read()
// returns before looking at it.
struct ScriptedRead {
  ReadStatus status;
  std::string bytes;
};

ScriptedRead data(std::string bytes) {
  return {ReadStatus::data, std::move(bytes)};
}
const ScriptedRead closed{ReadStatus::closed, ""};
const ScriptedRead failed{ReadStatus::failed, ""};
const ScriptedRead timed_out{ReadStatus::timed_out, ""};

// A connection that delivers scripted reads and accepts a limited number of
// written bytes.
class FakeTransport final : public Transport {
 public:
  FakeTransport(std::vector<ScriptedRead> reads, std::size_t write_capacity, bool pending)
      : reads_(reads.begin(), reads.end()), write_capacity_(write_capacity), pending_(pending) {}

  // Plays the next step and records the deadline and the room offered, which the test checks
  // afterwards.
  ReadResult read(std::span<char> buffer, Deadline deadline) override {
    deadlines.push_back(deadline);
    offered.push_back(buffer.size());
    // A client with nothing left to say: the deadline passes.
    if (reads_.empty()) return {ReadStatus::timed_out, 0};
    ScriptedRead next = std::move(reads_.front());
    reads_.pop_front();
    if (next.status != ReadStatus::data) return {next.status, 0};
    const std::size_t count = std::min(next.bytes.size(), buffer.size());
    std::copy_n(next.bytes.begin(), count, buffer.begin());
    // What did not fit goes back to the front of the script, so a long step arrives over several
    // reads and no byte is lost or reordered.
    if (count < next.bytes.size()) reads_.push_front(data(next.bytes.substr(count)));
    return {ReadStatus::data, count};
  }

  // Takes what fits into the capacity; a full capacity with bytes left is a
  // broken connection.
  WriteStatus write_some(Outgoing& out) override {
    // Counts calls, not bytes: the test uses it to see that an answer is attempted once and a
    // failed write is not repeated.
    ++writes;
    // Head first, then body, both against the same capacity. With the 19-byte test head and
    // 10-byte body, a capacity of 21 takes the whole head and two body bytes, then fails. An empty
    // part takes a step of 0 and passes even when the capacity is used up.
    for (const bool head : {true, false}) {
      const std::string_view part = head ? out.head_rest() : out.bytes_rest();
      const std::size_t step = std::min(write_capacity_ - written.size(), part.size());
      written.append(part.substr(0, step));
      (head ? out.head_taken : out.bytes_taken) += step;
      // The counters must move before the failure return, so that `out` shows how far the answer
      // got.
      out.sent += step;
      if (step < part.size()) return WriteStatus::failed;
    }
    return WriteStatus::done;
  }

  // Fixed for each case and independent of the script: true stands for input waiting beyond what
  // was read.
  bool input_pending() override { return pending_; }
  int fd() const override { return -1; }
  void linger_close() override { lingered = true; }

  std::vector<Deadline> deadlines;
  std::vector<std::size_t> offered;
  int writes = 0;
  std::string written;
  bool lingered = false;

 private:
  std::deque<ScriptedRead> reads_;
  std::size_t write_capacity_;
  bool pending_;
};

// The largest size_t, so the capacity left never limits a write.
constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

// A response with a byte body, as the test's handler returns it.
struct Answer {
  std::string head;
  std::string body;
};

// What goes in (reads, response, write capacity, pending input) and what must come out. `written`
// is what the client received, which is cut short when the capacity runs out.
struct ServeCase {
  std::string name;
  std::vector<ScriptedRead> reads;
  Answer response;
  std::size_t write_capacity;
  bool pending;
  std::optional<std::string> handled;  // nullopt: the handler is not called
  std::string written;
  std::vector<std::string> messages;
  bool lingered;
};

// These are compared with the captured lines as whole texts, so they must equal what
// serve_connection logs, letter for letter.
const std::string success = "Write content successfull";
const std::string failure = "Could not write buffer!";
const std::string too_slow = "Request head not complete in time, connection closed";

// A peer that closes early still gets an answer to what it sent, whereas a failed read or a passed
// deadline ends the connection without calling the handler. Only the deadline is logged. A write
// that fails within the head logs nothing; once the head is out, even with no body byte sent, the
// failure line appears. Lingering is expected after a complete answer when input is left over:
// bytes after the head, a head cut at the buffer's end, or pending input. After a failed write it
// is not, even with input pending.
std::vector<ServeCase> serve_cases() {
  const Answer answer{"HTTP/1.1 200 OK\r\n\r\n", "body bytes"};
  const std::string full = answer.head + answer.body;
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // 10023 bytes in all. This must stay above max_head_bytes, or the case for a head longer than
  // the buffer no longer tests that.
  const std::string long_head = "GET / HTTP/1.1\r\nX: " + std::string(10000, 'x') + "\r\n\r\n";
  std::string exactly_full = "GET / HTTP/1.1\r\nX: ";
  // Fills up to exactly max_head_bytes: the 19 bytes already there, the padding, and 3 bytes for
  // the line feed and the empty line. One byte more would turn it into the overlong case, which
  // expects lingering.
  exactly_full += std::string(max_head_bytes - exactly_full.size() - 3, 'x') + "\n\r\n";
  return {
      {"whole head in one read",
       {data(request)},
       answer,
       unlimited,
       false,
       request,
       full,
       {success},
       false},
      {"head in two pieces",
       {data("GET /ind"), data("ex HTTP/1.1\r\n\r\n")},
       answer,
       unlimited,
       false,
       "GET /index HTTP/1.1\r\n\r\n",
       full,
       {success},
       false},
      {"end of head split between reads",
       {data("GET / HTTP/1.1\r\nHost: a\r\n"), data("\r"), data("\n")},
       answer,
       unlimited,
       false,
       request,
       full,
       {success},
       false},
      {"head ending in two line feeds",
       {data("GET / HTTP/1.1\nHost: a\n\n")},
       answer,
       unlimited,
       false,
       "GET / HTTP/1.1\nHost: a\n\n",
       full,
       {success},
       false},
      {"an empty request line does not end the head",
       {data("\r\n"), data("GET / HTTP/1.1\r\n\r\n")},
       answer,
       unlimited,
       false,
       "\r\nGET / HTTP/1.1\r\n\r\n",
       full,
       {success},
       false},
      {"peer closes before the end of the head",
       {data("GET / HT"), closed},
       answer,
       unlimited,
       false,
       "GET / HT",
       full,
       {success},
       false},
      {"peer sends nothing and closes",
       {closed},
       answer,
       unlimited,
       false,
       "",
       full,
       {success},
       false},
      {"empty body",
       {data(request)},
       Answer{answer.head, ""},
       unlimited,
       false,
       request,
       answer.head,
       {success},
       false},
      {"read fails",
       {data("GET /"), failed},
       answer,
       unlimited,
       false,
       std::nullopt,
       "",
       {},
       false},
      {"deadline passes",
       {data("GET / HTTP/1.1\r\n"), timed_out},
       answer,
       unlimited,
       false,
       std::nullopt,
       "",
       {too_slow},
       false},
      {"head longer than the buffer",
       {data(long_head)},
       answer,
       unlimited,
       false,
       long_head.substr(0, max_head_bytes),
       full,
       {success},
       true},
      {"head ends exactly at the end of the buffer",
       {data(exactly_full)},
       answer,
       unlimited,
       false,
       exactly_full,
       full,
       {success},
       false},
      {"bytes after the head",
       {data(request + "body")},
       answer,
       unlimited,
       false,
       request + "body",
       full,
       {success},
       true},
      {"input still pending",
       {data(request)},
       answer,
       unlimited,
       true,
       request,
       full,
       {success},
       true},
      {"head write fails",
       {data(request)},
       answer,
       5,
       true,
       request,
       answer.head.substr(0, 5),
       {},
       false},
      {"body write fails",
       {data(request)},
       answer,
       answer.head.size() + 2,
       true,
       request,
       answer.head + answer.body.substr(0, 2),
       {failure},
       false},
      {"nothing of the body written",
       {data(request)},
       answer,
       answer.head.size(),
       false,
       request,
       answer.head,
       {failure},
       false},
  };
}

TEST(ConnectionTest, ServeConnection) {
  // Without level debug the expected lines would be missing and the cases would fail for the wrong
  // reason.
  ASSERT_TRUE(debug_level_requested && log_enabled(Severity::debug));
  for (const ServeCase& c : serve_cases()) {
    SCOPED_TRACE(c.name);
    FakeTransport transport(c.reads, c.write_capacity, c.pending);
    // Stays nullopt unless the handler runs, which keeps "not called" apart from "called with no
    // bytes", the case of a peer that just closes.
    std::optional<std::string> handled;
    std::string port;
    const Deadline deadline = std::chrono::steady_clock::now() + 10s;
    StdoutCapture capture;
    serve_connection(transport, "443", deadline,
                     [&](std::string_view bytes, std::string_view default_port) {
                       handled = std::string(bytes);
                       port = default_port;
                       return Response{c.response.head, c.response.body};
                     });
    // The capture ends before the checks, so their own output cannot mix with the logged lines.
    const std::vector<std::string> messages = log_messages(capture.stop());

    EXPECT_EQ(handled, c.handled);
    if (handled) {
      EXPECT_EQ(port, "443");
    }
    EXPECT_EQ(transport.written, c.written);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(transport.lingered, c.lingered);
    // One deadline for the whole head, not one per read; never more room
    // offered than the buffer has left.
    for (const Deadline seen : transport.deadlines) EXPECT_EQ(seen, deadline);
    // front() on an empty vector is undefined, hence the stop here.
    ASSERT_FALSE(transport.offered.empty());
    EXPECT_EQ(transport.offered.front(), max_head_bytes);
    EXPECT_EQ(transport.writes, handled ? 1 : 0);
  }
}

struct HeadEndCase {
  std::string name;
  std::string bytes;
  std::size_t search_from;
  std::optional<std::size_t> expected;
};

// The result is the offset just past the empty line: "GET /\n\r\n" gives 8. A line ends at LF with
// an optional CR before it, and an empty first line does not count as the end. `search_from` lets
// a caller skip bytes it has searched before, but the end may straddle it. In "GET /\r\nA:
// b\r\n\r\n" the last three bytes, LF CR LF, are at 12 to 14, so a start of 13 or 14 must still
// look back to find 15.
TEST(ConnectionTest, FindHeadEnd) {
  const std::vector<HeadEndCase> cases = {
      {"CR LF CR LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, 27},
      {"LF LF", "GET / HTTP/1.1\nHost: a\n\n", 0, 24},
      {"LF CR LF", "GET /\n\r\n", 0, 8},
      {"no headers", "GET / HTTP/1.1\r\n\r\n", 0, 18},
      {"bytes after the head", "GET /\r\n\r\nbody\r\n\r\n", 0, 9},
      {"head not complete", "GET / HTTP/1.1\r\nHost: a\r\n", 0, std::nullopt},
      {"a CR alone is no line end", "GET /\r\r\r\r", 0, std::nullopt},
      {"CR without its LF yet", "GET /\r\n\r", 0, std::nullopt},
      {"a line holding a space is not empty", "GET /\r\n \r\n", 0, std::nullopt},
      {"a line of two CRs is not empty", "GET /\r\n\r\r\n", 0, std::nullopt},
      {"empty request line", "\r\nGET /\r\n\r\n", 0, 11},
      {"nothing", "", 0, std::nullopt},
      {"end found from a later start", "GET /\r\nA: b\r\n\r\n", 13, 15},
      {"end straddling the start", "GET /\r\nA: b\r\n\r\n", 14, 15},
  };
  for (const HeadEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_head_end(c.bytes, c.search_from), c.expected);
  }
}

// A connected pair of stream sockets: the server's end in a PlainTransport,
// the client's end kept as a socket.
struct SocketPair {
  SocketPair() {
    int ends[2] = {-1, -1};
    // Throws because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    server = std::make_unique<PlainTransport>(Socket(ends[0]));
    client = Socket(ends[1]);
  }
  // Held by pointer so that a test can close the server's end early by resetting it.
  std::unique_ptr<PlainTransport> server;
  Socket client;
};

// Blocks until the other end closes. An error ends it in the same way as a close, so callers
// compare the bytes to notice a loss.
std::string read_all(const Socket& socket) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (count <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

// Closing the sending side does not discard bytes already sent: the data must come out first, and
// the close on the next read.
TEST(PlainTransportTest, ReadsWhatArrivedThenTheClose) {
  SocketPair pair;
  ASSERT_EQ(::send(pair.client.get(), "abc", 3, 0), 3);
  ::shutdown(pair.client.get(), SHUT_WR);
  char buffer[16];
  const Deadline deadline = std::chrono::steady_clock::now() + 5s;
  const ReadResult first = pair.server->read(buffer, deadline);
  EXPECT_EQ(first.status, ReadStatus::data);
  EXPECT_EQ(std::string(buffer, first.bytes), "abc");
  EXPECT_EQ(pair.server->read(buffer, deadline).status, ReadStatus::closed);
}

// Covers a deadline that passes during the wait and one that lies in the past before the call;
// neither may block.
TEST(PlainTransportTest, ReadReportsThePassedDeadline) {
  SocketPair pair;
  char buffer[16];
  const ReadResult result = pair.server->read(buffer, std::chrono::steady_clock::now() + 50ms);
  EXPECT_EQ(result.status, ReadStatus::timed_out);
  EXPECT_EQ(pair.server->read(buffer, std::chrono::steady_clock::now() - 1s).status,
            ReadStatus::timed_out);
}

// The answer written through write_response while a thread reads the
// client's end to its close.
struct Delivery {
  WriteStatus status;
  std::uint64_t sent;
  std::string received;
};

Delivery deliver(SocketPair& pair, Response response) {
  std::string received;
  // The reader must run during the write: these bodies can be larger than the socket buffers, and
  // without a reader the write would stall.
  std::thread reader([&] { received = read_all(pair.client); });
  Outgoing out(std::move(response));
  const WriteStatus status = write_response(*pair.server, out, 5s);
  // Has to come before join(), since read_all returns only at the close and the join would
  // otherwise wait forever. `received` belongs to the reader thread until then.
  pair.server.reset();  // closes the server's end
  reader.join();
  return {status, out.sent, received};
}

TEST(PlainTransportTest, WritesHeadAndByteBodyInOrder) {
  SocketPair pair;
  const std::string head = "head\r\n\r\n";
  std::string body;
  // Running numbers make each stretch of the body different, so a lost, repeated or swapped piece
  // shows up in the comparison.
  for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
  const Delivery delivery = deliver(pair, Response{head, body});
  EXPECT_EQ(delivery.status, WriteStatus::done);
  EXPECT_EQ(delivery.sent, head.size() + body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(delivery.received == head + body);
}

TEST(PlainTransportTest, SendsAFileSliceAfterTheHead) {
  const test::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 5 * 1024 * 1024; ++i) content += std::to_string(i) + ";";
  const auto path = dir.write("big.bin", content);
  const struct {
    std::string name;
    std::uint64_t offset;
    std::uint64_t length;
  } cases[] = {
      {"whole file", 0, content.size()},
      {"a slice in the middle", 1000, 70000},
      {"the last byte", content.size() - 1, 1},
      {"nothing", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    // Opened anew for each case, because the slice takes the descriptor over.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    const Delivery delivery =
        deliver(pair, Response{"head\r\n\r\n", FileSlice{std::move(file), c.offset, c.length}});
    EXPECT_EQ(delivery.status, WriteStatus::done);
    // The head is 8 bytes long, so the empty slice must report 8 bytes sent and the last-byte
    // slice 9.
    EXPECT_EQ(delivery.sent, 8 + c.length);
    EXPECT_TRUE(delivery.received == "head\r\n\r\n" + content.substr(c.offset, c.length));
  }
}

// The descriptor is opened before the file is cut and still refers to the same file, so the slice
// promises more than can be read. The writing must end with file_short after the 8 head bytes and
// the 1000 that exist, not wait for the rest or fill it up.
TEST(PlainTransportTest, AFileThatShrankEndsTheWriting) {
  const test::TempDir dir;
  const auto path = dir.write("shrinking.bin", std::string(100000, 'a'));
  SocketPair pair;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // The answer was planned for 100000 bytes; the file now holds 1000.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  const Delivery delivery =
      deliver(pair, Response{"head\r\n\r\n", FileSlice{std::move(file), 0, 100000}});
  EXPECT_EQ(delivery.status, WriteStatus::file_short);
  EXPECT_EQ(delivery.sent, 8U + 1000U);
  EXPECT_EQ(delivery.received, "head\r\n\r\n" + std::string(1000, 'a'));
}

// Writing to a closed stream socket raises SIGPIPE by default, which would end the whole test
// program; reaching the checks shows that it did not.
TEST(PlainTransportTest, WriteToAClosedPeerFailsWithoutASignal) {
  SocketPair pair;
  pair.client.reset();
  Outgoing out(Response{"head", "body"});
  EXPECT_EQ(write_response(*pair.server, out, 5s), WriteStatus::failed);
  EXPECT_EQ(out.sent, 0U);
}

TEST(PlainTransportTest, WriteThatStallsEnds) {
  SocketPair pair;
  // The client never reads: the socket buffers fill, then nothing moves.
  Outgoing out(Response{"head", std::string(16 * 1024 * 1024, 'b')});
  // The short limit keeps the test quick. The status says that the socket still would not take
  // more, and `sent` lies strictly between nothing and the total, so the buffers did fill first.
  EXPECT_EQ(write_response(*pair.server, out, 100ms), WriteStatus::want_write);
  EXPECT_GT(out.sent, 0U);
  EXPECT_LT(out.sent, out.total);
}

TEST(PlainTransportTest, InputPending) {
  SocketPair pair;
  EXPECT_FALSE(pair.server->input_pending());
  ASSERT_EQ(::send(pair.client.get(), "x", 1, 0), 1);
  EXPECT_TRUE(pair.server->input_pending());
  // Looking does not consume.
  char buffer[4];
  // The byte seen by input_pending must still be there to read; after that nothing is pending.
  EXPECT_EQ(pair.server->read(buffer, std::chrono::steady_clock::now() + 1s).bytes, 1U);
  EXPECT_FALSE(pair.server->input_pending());
}

TEST(PlainTransportTest, LingerCloseHalfClosesAndDrains) {
  SocketPair pair;
  const std::string rest(40000, 'r');
  // Sent before anything reads, so all 40000 bytes must fit into the socket buffers, or this call
  // would block the test.
  ASSERT_EQ(::send(pair.client.get(), rest.data(), rest.size(), 0),
            static_cast<ssize_t>(rest.size()));
  bool saw_end = false;
  std::thread client([&] {
    // The client sees the end of the answer while its own side is still
    // open, then closes.
    pollfd entry{pair.client.get(), POLLIN, 0};
    char byte = 0;
    // A recv of 0 is the end of the stream. If linger_close waited for the client before closing
    // its own sending side, the poll would run out after five seconds and saw_end would stay
    // false.
    if (::poll(&entry, 1, 5000) > 0) saw_end = ::recv(pair.client.get(), &byte, 1, 0) == 0;
    pair.client.reset();
  });
  pair.server->linger_close();
  // Joined before saw_end is read, as the other thread writes it.
  client.join();
  EXPECT_TRUE(saw_end);
  // Everything the client had sent was read and discarded.
  EXPECT_FALSE(pair.server->input_pending());
}

}  // namespace
}  // namespace tolvar
