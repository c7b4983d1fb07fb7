#include "connection/connection.hpp"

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
#include "http2/http2_connection.hpp"
#include "lib/limits.hpp"
#include "log/log.hpp"
#include "net/plain_transport.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"
#include "support/transport_waiting.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::log_messages;
using test::StdoutCapture;

// The connection's debug lines are checked: this program logs at level debug.
const bool debug_level_requested = test::use_debug_log_level();

// A response with a byte body, as the tests' handler returns it.
// What a stub handler answers: status 200 without fields (so its head is
// "HTTP/1.1 200 OK" and the empty line) and a body.
struct Answer {
  std::string head;
  std::string body;
};

Response response_with(const Answer& answer) {
  return Response{200, {}, answer.body};
}

struct ScriptedRead {
  ReadStatus status;
  std::string bytes;
};

ScriptedRead data(std::string bytes) {
  return {ReadStatus::data, std::move(bytes)};
}
const ScriptedRead closed{ReadStatus::closed, ""};
const ScriptedRead failed{ReadStatus::failed, ""};
const ScriptedRead nothing_yet{ReadStatus::want_read, ""};

// A connection that delivers scripted reads and takes a limited number of
// written bytes, then reports `when_full` (the socket is full, or broken).
class FakeTransport final : public Transport {
 public:
  FakeTransport(std::vector<ScriptedRead> reads, std::size_t write_capacity,
                WriteStatus when_full = WriteStatus::failed, bool pending = false)
      : reads_(reads.begin(), reads.end()),
        write_capacity_(write_capacity),
        when_full_(when_full),
        pending_(pending) {}

  ReadResult read_some(std::span<char> buffer) override {
    offered.push_back(buffer.size());
    // A client with nothing more to say for now.
    if (reads_.empty()) return {ReadStatus::want_read, 0};
    ScriptedRead next = std::move(reads_.front());
    reads_.pop_front();
    if (next.status != ReadStatus::data) return {next.status, 0};
    const std::size_t count = std::min(next.bytes.size(), buffer.size());
    std::copy_n(next.bytes.begin(), count, buffer.begin());
    if (count < next.bytes.size()) reads_.push_front(data(next.bytes.substr(count)));
    return {ReadStatus::data, count};
  }

  WriteStatus write_some(Outgoing& out) override {
    ++writes;
    for (const bool head : {true, false}) {
      const std::string_view part = head ? out.head_rest() : out.bytes_rest();
      const std::size_t step = std::min(write_capacity_ - written.size(), part.size());
      written.append(part.substr(0, step));
      (head ? out.head_taken : out.bytes_taken) += step;
      out.sent += step;
      if (step < part.size()) return when_full_;
    }
    return WriteStatus::done;
  }

  // More room in the socket (the client read some).
  void make_room(std::size_t bytes) { write_capacity_ += bytes; }

  bool input_pending() override { return pending_; }
  // Scripted reads count as input the transport already holds, as TLS holds
  // records it has read ahead.
  bool holds_input() const override { return !reads_.empty(); }
  int fd() const override { return -1; }

  std::vector<std::size_t> offered;
  int writes = 0;
  std::string written;

 private:
  std::deque<ScriptedRead> reads_;
  std::size_t write_capacity_;
  WriteStatus when_full_;
  bool pending_;
};

constexpr std::size_t unlimited = static_cast<std::size_t>(-1);
const Deadline start = std::chrono::steady_clock::now();

Connection make_connection(std::unique_ptr<FakeTransport> transport) {
  return Connection(std::move(transport), ConnectionState::reading_head, start + head_deadline);
}

struct HeadCase {
  std::string name;
  std::vector<ScriptedRead> reads;
  Next next;
  std::string head;
  std::optional<std::size_t> head_end;
  bool peer_closed;
};

TEST(ConnectionTest, ReadingTheHead) {
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string long_head = "GET / HTTP/1.1\r\nX: " + std::string(10000, 'x') + "\r\n\r\n";
  std::string exactly_full = "GET / HTTP/1.1\r\nX: ";
  exactly_full += std::string(max_head_bytes - exactly_full.size() - 3, 'x') + "\n\r\n";
  const std::vector<HeadCase> cases = {
      {"whole head in one read", {data(request)}, Next::queue, request, request.size(), false},
      {"head in two pieces",
       {data("GET /ind"), data("ex HTTP/1.1\r\n\r\n")},
       Next::queue,
       "GET /index HTTP/1.1\r\n\r\n",
       23,
       false},
      {"end of head split between reads",
       {data("GET / HTTP/1.1\r\nHost: a\r\n"), data("\r"), data("\n")},
       Next::queue,
       request,
       request.size(),
       false},
      {"head ending in two line feeds",
       {data("GET / HTTP/1.1\nHost: a\n\n")},
       Next::queue,
       "GET / HTTP/1.1\nHost: a\n\n",
       24,
       false},
      {"an empty request line does not end the head",
       {data("\r\n"), data("GET / HTTP/1.1\r\n\r\n")},
       Next::queue,
       "\r\nGET / HTTP/1.1\r\n\r\n",
       20,
       false},
      {"nothing more yet: wait",
       {data("GET / HTTP/1.1\r\n")},
       Next::wait_read,
       "GET / HTTP/1.1\r\n",
       std::nullopt,
       false},
      {"nothing at all yet: no memory taken",
       {nothing_yet},
       Next::wait_read,
       "",
       std::nullopt,
       false},
      {"peer closes before the end of the head",
       {data("GET / HT"), closed},
       Next::queue,
       "GET / HT",
       std::nullopt,
       true},
      {"peer sends nothing and closes", {closed}, Next::queue, "", std::nullopt, true},
      {"read fails", {data("GET /"), failed}, Next::close, "GET /", std::nullopt, false},
      {"head longer than the buffer",
       {data(long_head)},
       Next::queue,
       long_head.substr(0, max_head_bytes),
       std::nullopt,
       false},
      {"head ends exactly at the end of the buffer",
       {data(exactly_full)},
       Next::queue,
       exactly_full,
       exactly_full.size(),
       false},
      {"bytes after the head",
       {data(request + "body")},
       Next::queue,
       request + "body",
       request.size(),
       false},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_unique<FakeTransport>(c.reads, unlimited);
    FakeTransport& fake = *transport;
    Connection connection = make_connection(std::move(transport));
    std::array<char, read_chunk_bytes> scratch{};
    EXPECT_EQ(continue_reading_head(connection, scratch), c.next);
    EXPECT_EQ(connection.head, c.head);
    EXPECT_EQ(connection.head_end, c.head_end);
    EXPECT_EQ(connection.peer_closed, c.peer_closed);
    EXPECT_EQ(connection.head.capacity() > 15, !c.head.empty() && c.head.size() > 15);
    // Never more room offered than the head buffer has left.
    ASSERT_FALSE(fake.offered.empty());
    EXPECT_EQ(fake.offered.front(), max_head_bytes);
  }
}

struct ServeCase {
  std::string name;
  std::string head_received;  // what the client sent
  bool peer_closed;
  Answer response;
  std::size_t write_capacity;
  WriteStatus when_full;
  bool pending;
  Next next;
  std::string written;
  std::vector<std::string> messages;
};

const std::string success = "Write content successfull";
const std::string failure = "Could not write buffer!";
const std::string too_slow = "Request head not complete in time, connection closed";

std::vector<ServeCase> serve_cases() {
  const Answer answer{"HTTP/1.1 200 OK\r\n\r\n", "body bytes"};
  const std::string full = answer.head + answer.body;
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string long_head = "GET / HTTP/1.1\r\nX: " + std::string(max_head_bytes, 'x');
  return {
      {"all written: close",
       request,
       false,
       answer,
       unlimited,
       WriteStatus::failed,
       false,
       Next::close,
       full,
       {success}},
      {"empty body",
       request,
       false,
       Answer{answer.head, ""},
       unlimited,
       WriteStatus::failed,
       false,
       Next::close,
       answer.head,
       {success}},
      {"peer closed before the end of its head",
       "GET / HT",
       true,
       answer,
       unlimited,
       WriteStatus::failed,
       false,
       Next::close,
       full,
       {success}},
      {"head longer than the buffer: linger",
       long_head.substr(0, max_head_bytes),
       false,
       answer,
       unlimited,
       WriteStatus::failed,
       false,
       Next::linger,
       full,
       {success}},
      {"bytes after the head: linger",
       request + "body",
       false,
       answer,
       unlimited,
       WriteStatus::failed,
       false,
       Next::linger,
       full,
       {success}},
      {"input still pending: linger",
       request,
       false,
       answer,
       unlimited,
       WriteStatus::failed,
       true,
       Next::linger,
       full,
       {success}},
      {"socket full: the loop writes the rest",
       request,
       false,
       answer,
       answer.head.size() + 2,
       WriteStatus::want_write,
       false,
       Next::wait_write,
       answer.head + "bo",
       {}},
      {"head write fails: nothing logged",
       request,
       false,
       answer,
       5,
       WriteStatus::failed,
       true,
       Next::close,
       answer.head.substr(0, 5),
       {}},
      {"body write fails",
       request,
       false,
       answer,
       answer.head.size() + 2,
       WriteStatus::failed,
       true,
       Next::close,
       answer.head + "bo",
       {failure}},
      {"file ended early",
       request,
       false,
       answer,
       answer.head.size() + 2,
       WriteStatus::file_short,
       false,
       Next::close,
       answer.head + "bo",
       {failure}},
      {"nothing of the body written",
       request,
       false,
       answer,
       answer.head.size(),
       WriteStatus::failed,
       false,
       Next::close,
       answer.head,
       {failure}},
  };
}

TEST(ConnectionTest, ServingARequest) {
  ASSERT_TRUE(log_enabled(Severity::debug));
  for (const ServeCase& c : serve_cases()) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_unique<FakeTransport>(
        std::vector<ScriptedRead>{data(c.head_received)}, c.write_capacity, c.when_full, c.pending);
    FakeTransport& fake = *transport;
    Connection connection = make_connection(std::move(transport));
    std::array<char, read_chunk_bytes> scratch{};
    if (c.peer_closed) {
      fake.offered.clear();
    }
    continue_reading_head(connection, scratch);
    if (c.peer_closed) connection.peer_closed = true;
    std::string handled;
    std::string ports;
    const auto now = std::chrono::steady_clock::now();
    StdoutCapture capture;
    const Next next = serve_request(
        connection,
        [&](std::string_view bytes, std::string_view default_port, std::string_view listener,
            DocumentTags&) -> HandlerOutcome {
          handled = bytes;
          ports = std::string(default_port) + " " + std::string(listener);
          return response_with(c.response);
        },
        "443", "0443", now);
    const std::vector<std::string> messages = log_messages(capture.stop());

    EXPECT_EQ(handled, c.head_received);
    EXPECT_EQ(ports, "443 0443");
    EXPECT_EQ(next, c.next);
    EXPECT_EQ(fake.written, c.written);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(fake.writes, 1);
    EXPECT_EQ(connection.state, ConnectionState::writing);
    EXPECT_EQ(connection.deadline, now + write_stall_limit);
    // The head is freed once handled.
    EXPECT_EQ(connection.head.capacity(), std::string().capacity());
  }
}

TEST(ConnectionTest, WritingMovesTheDeadlineOnlyWithProgress) {
  auto transport = std::make_unique<FakeTransport>(
      std::vector<ScriptedRead>{data("GET / HTTP/1.1\r\n\r\n")}, 20, WriteStatus::want_write);
  FakeTransport& fake = *transport;
  Connection connection = make_connection(std::move(transport));
  std::array<char, read_chunk_bytes> scratch{};
  ASSERT_EQ(continue_reading_head(connection, scratch), Next::queue);
  const auto first = std::chrono::steady_clock::now();
  const auto handler = [](std::string_view, std::string_view, std::string_view,
                          DocumentTags&) -> HandlerOutcome {
    return Response{200, {}, std::string(100, 'b')};
  };
  ASSERT_EQ(serve_request(connection, handler, "80", "80", first), Next::wait_write);
  EXPECT_EQ(connection.deadline, first + write_stall_limit);

  // Nothing moved: the deadline stays.
  EXPECT_EQ(continue_writing(connection, first + 5s), Next::wait_write);
  EXPECT_EQ(connection.deadline, first + write_stall_limit);

  // Some bytes went out: the stall limit counts from now.
  fake.make_room(50);
  EXPECT_EQ(continue_writing(connection, first + 10s), Next::wait_write);
  EXPECT_EQ(connection.deadline, first + 10s + write_stall_limit);

  fake.make_room(1000);
  StdoutCapture capture;
  EXPECT_EQ(continue_writing(connection, first + 11s), Next::close);
  EXPECT_EQ(log_messages(capture.stop()), std::vector<std::string>{success});
  EXPECT_EQ(fake.written.size(), 19U + 100U);
}

// A kept connection's stub answer: one field the connection rewrites.
HandlerOutcome kept_answer(std::string body) {
  return Response{200, {{"Connection", "close"}}, std::move(body)};
}

TEST(KeptConnectionTest, PipelinedRequestsAreHandledOneHeadAtATime) {
  auto transport = std::make_unique<FakeTransport>(
      std::vector<ScriptedRead>{data("GET /a HTTP/1.1\r\n\r\nGET /b HT"), data("TP/1.1\r\n\r\n")},
      unlimited);
  FakeTransport& fake = *transport;
  Connection connection = make_connection(std::move(transport));
  connection.keep_alive = {5s, 100};
  std::array<char, read_chunk_bytes> scratch{};
  std::vector<std::string> handled;
  const auto handler = [&](std::string_view bytes, std::string_view, std::string_view,
                           DocumentTags&) {
    handled.emplace_back(bytes);
    return kept_answer(std::to_string(handled.size()));
  };
  const auto now = start + 1s;
  ASSERT_EQ(continue_reading_head(connection, scratch, now), Next::queue);
  EXPECT_EQ(serve_request(connection, handler, "80", "80", now), Next::next_request);
  EXPECT_EQ(fake.written, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n1");
  // The bytes after the first head wait as the start of the next one.
  EXPECT_EQ(connection.head, "GET /b HT");

  const auto later = now + 2s;
  ASSERT_EQ(begin_next_request(connection, scratch, later), Next::queue);
  EXPECT_EQ(connection.state, ConnectionState::reading_head);
  EXPECT_FALSE(connection.idle);
  EXPECT_EQ(serve_request(connection, handler, "80", "80", later), Next::next_request);
  EXPECT_EQ(handled,
            (std::vector<std::string>{"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"}));
  EXPECT_EQ(connection.answered, 2U);

  // Nothing more has come: idle until the idle timeout, without a read that
  // could only find nothing.
  const std::size_t reads_before = fake.offered.size();
  EXPECT_EQ(begin_next_request(connection, scratch, later), Next::wait_read);
  EXPECT_EQ(fake.offered.size(), reads_before);
  EXPECT_TRUE(connection.idle);
  EXPECT_EQ(connection.deadline, later + 5s);
  EXPECT_EQ(connection.head.capacity(), std::string().capacity());
}

TEST(KeptConnectionTest, TheFirstByteOfANextHeadStartsTheHeadDeadline) {
  auto transport = std::make_unique<FakeTransport>(
      std::vector<ScriptedRead>{nothing_yet, data("GET / HT")}, unlimited);
  Connection connection = make_connection(std::move(transport));
  connection.keep_alive = {60s, 100};
  std::array<char, read_chunk_bytes> scratch{};
  ASSERT_EQ(begin_next_request(connection, scratch, start), Next::wait_read);
  EXPECT_EQ(connection.deadline, start + 60s);
  ASSERT_EQ(continue_reading_head(connection, scratch, start + 30s), Next::wait_read);
  EXPECT_FALSE(connection.idle);
  EXPECT_EQ(connection.deadline, start + 30s + head_deadline);
}

TEST(KeptConnectionTest, AClientThatClosesWhileIdleIsClosedQuietly) {
  auto transport = std::make_unique<FakeTransport>(std::vector<ScriptedRead>{closed}, unlimited);
  Connection connection = make_connection(std::move(transport));
  connection.keep_alive = {5s, 100};
  std::array<char, read_chunk_bytes> scratch{};
  StdoutCapture capture;
  EXPECT_EQ(begin_next_request(connection, scratch, start), Next::close);
  EXPECT_EQ(log_messages(capture.stop()), std::vector<std::string>{});
}

TEST(KeptConnectionTest, WhatEndsAKeptConnection) {
  struct Case {
    std::string name;
    std::string received;
    std::uint64_t answered;  // before this request
    std::string handled;     // what the handler is given
    Next next;
    std::string connection_line;
  };
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  const std::vector<Case> cases = {
      {"a body: answered, then lingering",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + get, 0,
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", Next::linger, "close"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Next::linger, "close"},
      {"the client's close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0,
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", Next::close, "close"},
      {"the request limit", get, 99, get, Next::close, "close"},
      {"one before the limit", get, 98, get, Next::next_request, "keep-alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport =
        std::make_unique<FakeTransport>(std::vector<ScriptedRead>{data(c.received)}, unlimited);
    FakeTransport& fake = *transport;
    Connection connection = make_connection(std::move(transport));
    connection.keep_alive = {5s, 100};
    connection.answered = c.answered;
    std::array<char, read_chunk_bytes> scratch{};
    ASSERT_EQ(continue_reading_head(connection, scratch, start), Next::queue);
    std::string handled;
    const auto handler = [&](std::string_view bytes, std::string_view, std::string_view,
                             DocumentTags&) {
      handled = bytes;
      return kept_answer("x");
    };
    EXPECT_EQ(serve_request(connection, handler, "80", "80", start), c.next);
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(fake.written, "HTTP/1.1 200 OK\r\nConnection: " + c.connection_line + "\r\n\r\nx");
  }
}

// A pass that could not answer without waiting leaves the connection as it
// found it but for the log statements made, so the worker's pass handles the
// same bytes, says only the rest and counts one answer.
TEST(KeptConnectionTest, APassThatMustWaitLeavesTheConnectionToAWorker) {
  struct Case {
    std::string name;
    std::vector<ScriptedRead> reads;
    bool kept;
    std::uint64_t answered;  // before this request
    std::string handled;     // what both passes are given
    Next next;               // after the worker's answer
    std::string connection_line;
    std::string left;  // the head after the worker's answer
  };
  const std::string get = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::vector<Case> cases = {
      {"a closing connection", {data(get)}, false, 0, get, Next::close, "close", ""},
      {"a kept connection with the next head begun",
       {data(get + "GET /b")},
       true,
       3,
       get,
       Next::next_request,
       "keep-alive",
       "GET /b"},
      {"a head cut short by the peer",
       {data("GET /a HT"), closed},
       true,
       0,
       "GET /a HT",
       Next::close,
       "close",
       ""},
  };
  const auto now = start + 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_unique<FakeTransport>(c.reads, unlimited);
    FakeTransport& fake = *transport;
    Connection connection = make_connection(std::move(transport));
    if (c.kept) connection.keep_alive = {5s, 100};
    connection.answered = c.answered;
    std::array<char, read_chunk_bytes> scratch{};
    ASSERT_EQ(continue_reading_head(connection, scratch, start), Next::queue);
    const std::string head = connection.head;
    const std::optional<std::size_t> head_end = connection.head_end;
    const Deadline deadline = connection.deadline;

    std::vector<std::string> handled;
    StdoutCapture capture;
    const Next stopped = serve_request(
        connection,
        [&](std::string_view bytes, std::string_view, std::string_view,
            DocumentTags& tags) -> HandlerOutcome {
          handled.emplace_back(bytes);
          tags.logged = 4;  // the statements the pass made
          return MustWait{};
        },
        "80", "80", now);
    EXPECT_EQ(log_messages(capture.stop()), std::vector<std::string>{});
    EXPECT_EQ(stopped, Next::queue);
    EXPECT_EQ(connection.state, ConnectionState::reading_head);
    EXPECT_EQ(connection.head, head);
    EXPECT_EQ(connection.head_end, head_end);
    EXPECT_EQ(connection.answered, c.answered);
    EXPECT_EQ(connection.deadline, deadline);
    EXPECT_FALSE(connection.out.has_value());
    EXPECT_EQ(connection.tags.logged, 4U);
    EXPECT_EQ(fake.writes, 0);

    // The worker's pass.
    std::size_t logged_before = 0;
    EXPECT_EQ(
        serve_request(
            connection,
            [&](std::string_view bytes, std::string_view, std::string_view, DocumentTags& tags) {
              handled.emplace_back(bytes);
              logged_before = tags.logged;
              return kept_answer("x");
            },
            "80", "80", now),
        c.next);
    EXPECT_EQ(handled, (std::vector<std::string>{c.handled, c.handled}));
    EXPECT_EQ(logged_before, 4U);
    EXPECT_EQ(connection.answered, c.answered + 1);
    EXPECT_EQ(connection.head, c.left);
    EXPECT_EQ(fake.written, "HTTP/1.1 200 OK\r\nConnection: " + c.connection_line + "\r\n\r\nx");
    // The next request starts its passes afresh.
    EXPECT_EQ(connection.tags.logged, 0U);
  }
}

TEST(ConnectionTest, ExpiryIsLoggedByState) {
  ASSERT_TRUE(log_enabled(Severity::debug));
  const struct {
    std::string name;
    ConnectionState state;
    std::size_t head_sent;
    std::vector<std::string> messages;
  } cases[] = {
      {"handshake", ConnectionState::handshaking, 0, {"Not an HTTPS request"}},
      {"head", ConnectionState::reading_head, 0, {too_slow}},
      {"write, head not out", ConnectionState::writing, 3, {}},
      {"write, body not out", ConnectionState::writing, 19, {failure}},
      {"linger", ConnectionState::lingering, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(std::make_unique<FakeTransport>(std::vector<ScriptedRead>{}, unlimited),
                          c.state, start);
    if (c.state == ConnectionState::writing) {
      connection.out.emplace("HTTP/1.1 200 OK\r\n\r\n", "body");
      connection.out->sent = c.head_sent;
    }
    StdoutCapture capture;
    expire(connection);
    EXPECT_EQ(log_messages(capture.stop()), c.messages);
  }
}

struct HeadEndCase {
  std::string name;
  std::string bytes;
  std::size_t search_from;
  std::optional<std::size_t> expected;
};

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
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    server = std::make_unique<PlainTransport>(Socket(ends[0]));
    client = Socket(ends[1]);
  }
  std::unique_ptr<PlainTransport> server;
  Socket client;
};

std::string read_all(const Socket& socket) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (count <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

TEST(PlainTransportTest, ReadsWhatArrivedThenTheClose) {
  SocketPair pair;
  ASSERT_EQ(::send(pair.client.get(), "abc", 3, 0), 3);
  ::shutdown(pair.client.get(), SHUT_WR);
  char buffer[16];
  const ReadResult first = pair.server->read_some(buffer);
  EXPECT_EQ(first.status, ReadStatus::data);
  EXPECT_EQ(std::string(buffer, first.bytes), "abc");
  EXPECT_EQ(pair.server->read_some(buffer).status, ReadStatus::closed);
}

TEST(PlainTransportTest, ReadWithNothingThereAsksToWait) {
  SocketPair pair;
  char buffer[16];
  EXPECT_EQ(pair.server->read_some(buffer).status, ReadStatus::want_read);
  pair.client.reset();
  EXPECT_EQ(pair.server->read_some(buffer).status, ReadStatus::closed);
}

using test::Delivery;

// The answer written while a thread reads the client's end to its close.
Delivery deliver(SocketPair& pair, Outgoing out) {
  return test::deliver(
      pair.server, [&] { return read_all(pair.client); }, std::move(out), 5s);
}

TEST(PlainTransportTest, WritesHeadAndByteBodyInOrder) {
  SocketPair pair;
  const std::string head = "head\r\n\r\n";
  std::string body;
  for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
  const Delivery delivery = deliver(pair, Outgoing{head, body});
  EXPECT_EQ(delivery.status, WriteStatus::done);
  EXPECT_EQ(delivery.sent, head.size() + body.size());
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
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    const Delivery delivery =
        deliver(pair, Outgoing{"head\r\n\r\n", FileSlice{std::move(file), c.offset, c.length}});
    EXPECT_EQ(delivery.status, WriteStatus::done);
    EXPECT_EQ(delivery.sent, 8 + c.length);
    EXPECT_TRUE(delivery.received == "head\r\n\r\n" + content.substr(c.offset, c.length));
  }
}

TEST(PlainTransportTest, AFileThatShrankEndsTheWriting) {
  const test::TempDir dir;
  const auto path = dir.write("shrinking.bin", std::string(100000, 'a'));
  SocketPair pair;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // The answer was planned for 100000 bytes; the file now holds 1000.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  const Delivery delivery =
      deliver(pair, Outgoing{"head\r\n\r\n", FileSlice{std::move(file), 0, 100000}});
  EXPECT_EQ(delivery.status, WriteStatus::file_short);
  EXPECT_EQ(delivery.sent, 8U + 1000U);
  EXPECT_EQ(delivery.received, "head\r\n\r\n" + std::string(1000, 'a'));
}

TEST(PlainTransportTest, WriteToAClosedPeerFailsWithoutASignal) {
  SocketPair pair;
  pair.client.reset();
  Outgoing out("head", "body");
  EXPECT_EQ(test::write_until(*pair.server, out, 5s), WriteStatus::failed);
  EXPECT_EQ(out.sent, 0U);
}

TEST(PlainTransportTest, WriteThatStallsEnds) {
  SocketPair pair;
  // The client never reads: the socket buffers fill, then nothing moves.
  Outgoing out("head", std::string(16 * 1024 * 1024, 'b'));
  EXPECT_EQ(test::write_until(*pair.server, out, 100ms), WriteStatus::want_write);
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
  EXPECT_EQ(pair.server->read_some(buffer).bytes, 1U);
  EXPECT_FALSE(pair.server->input_pending());
}

// The answer is out, the client still sends: the server half-closes, reads
// and drops what comes until the client closes.
TEST(PlainTransportTest, LingeringHalfClosesAndDrains) {
  SocketPair pair;
  const std::string rest(40000, 'r');
  ASSERT_EQ(::send(pair.client.get(), rest.data(), rest.size(), 0),
            static_cast<ssize_t>(rest.size()));
  Connection connection(std::move(pair.server), ConnectionState::writing, start);
  const auto now = std::chrono::steady_clock::now();
  begin_lingering(connection, now);
  EXPECT_EQ(connection.state, ConnectionState::lingering);
  EXPECT_EQ(connection.deadline, now + linger_time);
  std::array<char, read_chunk_bytes> scratch{};
  EXPECT_EQ(continue_lingering(connection, scratch), Next::wait_read);
  EXPECT_EQ(connection.drained, rest.size());
  // The client sees the end of the answer while its own side is still open.
  char byte = 0;
  EXPECT_EQ(::recv(pair.client.get(), &byte, 1, 0), 0);
  pair.client.reset();
  EXPECT_EQ(continue_lingering(connection, scratch), Next::close);
}

TEST(PlainTransportTest, LingeringEndsAfterItsByteLimit) {
  SocketPair pair;
  const std::string flood(linger_bytes + 4096, 'f');
  std::thread client([&] {
    std::size_t sent = 0;
    while (sent < flood.size()) {
      const ssize_t count = ::send(pair.client.get(), flood.data() + sent, flood.size() - sent, 0);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
  });
  Connection connection(std::move(pair.server), ConnectionState::writing, start);
  begin_lingering(connection, std::chrono::steady_clock::now());
  std::array<char, read_chunk_bytes> scratch{};
  Next next = Next::wait_read;
  for (int round = 0; round < 1000 && next == Next::wait_read; ++round) {
    next = continue_lingering(connection, scratch);
    if (next == Next::wait_read) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(next, Next::close);
  EXPECT_GE(connection.drained, linger_bytes);
  connection.transport.reset();
  client.join();
}

// One HTTP/2 frame: length, type, flags, stream, payload.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string bytes;
  bytes += static_cast<char>(payload.size() >> 16);
  bytes += static_cast<char>(payload.size() >> 8);
  bytes += static_cast<char>(payload.size());
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  for (const int shift : {24, 16, 8, 0}) bytes += static_cast<char>(stream >> shift);
  bytes.append(payload);
  return bytes;
}

// A client that keeps sending (here a request body without end) is read a
// bounded number of times per turn, so the loop's other connections get
// theirs; the connection asks to be stepped again.
TEST(Http2Connection, AClientThatKeepsSendingYieldsAfterABoundedNumberOfReads) {
  constexpr std::uint8_t headers = 0x1;
  constexpr std::uint8_t end_headers = 0x4;
  // GET https "/" with :authority "a", from HPACK's static table.
  const std::string head(
      "\x82\x87\x84\x01\x01"
      "a",
      6);
  std::vector<ScriptedRead> reads{
      data(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(0x4, 0, 0, "")),
      data(h2_frame(headers, end_headers, 1, head))};
  constexpr std::size_t body_reads = 3 * h2_reads_per_turn;
  for (std::size_t i = 0; i < body_reads; ++i) {
    reads.push_back(data(h2_frame(0x0, 0, 1, std::string(1000, 'b'))));
  }
  auto transport = std::make_unique<FakeTransport>(std::move(reads), unlimited);
  FakeTransport& fake = *transport;
  Connection connection(std::move(transport), ConnectionState::http2, start + head_deadline);
  connection.h2 = std::make_unique<Http2Session>();
  std::array<char, read_chunk_bytes> scratch{};

  EXPECT_EQ(continue_http2(connection, scratch, start), Next::http2);
  EXPECT_TRUE(connection.h2_more);
  EXPECT_EQ(fake.offered.size(), h2_reads_per_turn);
  EXPECT_EQ(continue_http2(connection, scratch, start), Next::http2);
  EXPECT_EQ(fake.offered.size(), 2 * h2_reads_per_turn);
  // The rest, then nothing more to read: the turn ends for want of input.
  for (int turn = 0; turn < 10 && connection.h2_more; ++turn) {
    continue_http2(connection, scratch, start);
  }
  EXPECT_FALSE(connection.h2_more);
  EXPECT_FALSE(fake.holds_input());
  EXPECT_EQ(connection.h2->counters().body_bytes_dropped, body_reads * 1000);
}

}  // namespace
}  // namespace tolvar
