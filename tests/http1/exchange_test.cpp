/*
 * Drives one HTTP/1 connection through its steps against a scripted transport, without sockets or
 * sleeping. continue_reading_head collects bytes until it returns Next::queue, serve_request then
 * calls the handler and writes the answer, continue_writing finishes what did not fit, and
 * begin_next_request turns a kept connection back to reading. Each step returns a Next that tells
 * the caller what to do, and leaves its state in the Connection, which the tests inspect directly.
 * Time is passed in as an argument, so deadlines can be compared exactly.
 */
#include "http1/exchange.hpp"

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
#include "log/log.hpp"
#include "support/fake_transport.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"
#include "support/transport_waiting.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::closed;
using test::data;
using test::failed;
using test::FakeTransport;
using test::log_messages;
using test::nothing_yet;
using test::ScriptedRead;
using test::StdoutCapture;
using test::unlimited;

// The connection's debug lines are checked: this program logs at level debug.
const bool debug_level_requested = test::use_debug_log_level();

// A response with a byte body, as the tests' handler returns it.
// What a stub handler answers: status 200 without fields (so its head is
// "HTTP/1.1 200 OK" and the empty line) and a body.
struct Answer {
  std::string head;
  std::string body;
};

// Only the body goes into the Response. answer.head is never handed to the connection; it is the
// text the tests expect the connection to write by itself.
Response response_with(const Answer& answer) {
  return Response{200, {}, answer.body};
}

// One fixed point in time shared by the tests. Later moments are written as start plus an offset,
// so an expected deadline is an exact sum and does not depend on how fast the test runs.
const Deadline start = std::chrono::steady_clock::now();

// Gives a connection as it is before its first byte, with the head deadline already running.
// keep_alive stays at its default, under which the connection closes after one answer; tests of
// kept connections set it afterwards.
Connection make_connection(std::unique_ptr<FakeTransport> transport) {
  return Connection(std::move(transport), ConnectionState::reading_head, start + head_deadline);
}

// One script of reads and the state expected after a single call of continue_reading_head. That
// one call goes through several scripted reads, so a head in three pieces needs no second call.
struct HeadCase {
  std::string name;
  std::vector<ScriptedRead> reads;
  Next next;
  // All bytes buffered after the call, including those that came behind the head.
  std::string head;
  // Offset just past the empty line that ends the head, so also the start of any following bytes.
  // It stays empty when the peer closes early or the buffer fills up first.
  std::optional<std::size_t> head_end;
  bool peer_closed;
};

TEST(ConnectionTest, ReadingTheHead) {
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string long_head = "GET / HTTP/1.1\r\nX: " + std::string(10000, 'x') + "\r\n\r\n";
  std::string exactly_full = "GET / HTTP/1.1\r\nX: ";
  // Fills the buffer to the last byte: the 19 bytes already there, max_head_bytes - 19 - 3 times
  // x, and the 3 bytes that end the line and the head. One x more and the end of the head would no
  // longer fit.
  exactly_full += std::string(max_head_bytes - exactly_full.size() - 3, 'x') + "\n\r\n";
  // Next::queue is expected whenever reading on has no use: the head is complete, the peer has
  // closed, or the buffer is full. In the last two cases head_end is empty, yet the request still
  // goes to the handler. Only a failed read closes at once, and only an incomplete head with room
  // left waits.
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
    // Taken before the move: the connection owns the transport from then on, but the object itself
    // stays where it is, so the reference is good for as long as the connection lives.
    FakeTransport& fake = *transport;
    Connection connection = make_connection(std::move(transport));
    std::array<char, read_chunk_bytes> scratch{};
    EXPECT_EQ(continue_reading_head(connection, scratch), c.next);
    EXPECT_EQ(connection.head, c.head);
    EXPECT_EQ(connection.head_end, c.head_end);
    EXPECT_EQ(connection.peer_closed, c.peer_closed);
    // 15 characters is what libstdc++ keeps inside the string object itself. A larger capacity
    // means heap memory, which must be there exactly when more than 15 bytes have arrived: "GET /
    // HT" with 8 bytes takes none, "GET / HTTP/1.1" with its line end has 16 and does.
    EXPECT_EQ(connection.head.capacity() > 15, !c.head.empty() && c.head.size() > 15);
    // Never more room offered than the head buffer has left.
    ASSERT_FALSE(fake.offered.empty());
    EXPECT_EQ(fake.offered.front(), max_head_bytes);
  }
}

// One request already received, the handler's answer, and how the transport behaves while that
// answer is written.
struct ServeCase {
  std::string name;
  std::string head_received;  // what the client sent
  bool peer_closed;
  Answer response;
  // Bytes the transport takes before it reports when_full. With unlimited that point is never
  // reached, so the value of when_full has no effect in those cases.
  std::size_t write_capacity;
  WriteStatus when_full;
  // Whether the transport says that more input is waiting. Such input makes the connection linger
  // after a complete answer, but not after a failed write, which closes in either case.
  bool pending;
  Next next;
  std::string written;
  std::vector<std::string> messages;
};

// These texts are compared character for character with the captured log, so a change of wording
// in the connection has to be made here too.
const std::string success = "Write content successfull";
const std::string failure = "Could not write buffer!";
const std::string too_slow = "Request head not complete in time, connection closed";

std::vector<ServeCase> serve_cases() {
  const Answer answer{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "body bytes"};
  const std::string full = answer.head + answer.body;
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Longer than the buffer by its first 19 bytes. The case below sends just the first
  // max_head_bytes of it, which fills the buffer without an end of head.
  const std::string long_head = "GET / HTTP/1.1\r\nX: " + std::string(max_head_bytes, 'x');
  // After a complete answer the choice is between close and linger: linger when the client sent,
  // or may still be sending, bytes nobody has read, because closing a TCP socket with unread input
  // can reset the connection and cost the client the answer. The failure line appears only once
  // the head is out: a capacity of 5 stops inside the head and logs nothing, a capacity of exactly
  // the head's size fails on the first body byte and logs.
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
  // Without the debug level the success and failure lines would not be written and the message
  // lists below could not match.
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
    // The result is not checked here, because it differs between cases: the cut head "GET / HT"
    // only gives a wait. Its script holds no close, which is why peer_closed is set by hand on the
    // next line.
    continue_reading_head(connection, scratch);
    if (c.peer_closed) connection.peer_closed = true;
    std::string handled;
    std::string ports;
    const auto now = std::chrono::steady_clock::now();
    // The log goes to standard output, so the capture has to run before serve_request is called.
    StdoutCapture capture;
    const Next next = serve_request(
        connection,
        [&](const Request& request, std::string_view default_port, std::string_view listener,
            DocumentTags&) -> HandlerOutcome {
          handled = request.text;
          ports = std::string(default_port) + " " + std::string(listener);
          return response_with(c.response);
        },
        "443", "0443", now);
    const std::vector<std::string> messages = log_messages(capture.stop());

    // Without keep-alive the handler is given the whole buffer, so in the case with bytes after
    // the head it also sees "body". A kept connection cuts the text at the end of the head, as the
    // KeptConnectionTest cases show.
    EXPECT_EQ(handled, c.head_received);
    // Both texts reach the handler unchanged; the leading zero of "0443" would be lost if the
    // listener were turned into a number on the way.
    EXPECT_EQ(ports, "443 0443");
    EXPECT_EQ(next, c.next);
    EXPECT_EQ(fake.written, c.written);
    EXPECT_EQ(messages, c.messages);
    // Head and body go out in a single write call, also when the transport takes only part of
    // them.
    EXPECT_EQ(fake.writes, 1);
    EXPECT_EQ(connection.state, ConnectionState::writing);
    // The head deadline is replaced by the stall limit, counted from the time passed in, whatever
    // the outcome of the write.
    EXPECT_EQ(connection.deadline, now + write_stall_limit);
    // The head is freed once handled.
    EXPECT_EQ(connection.head.capacity(), std::string().capacity());
  }
}

TEST(ConnectionTest, WritingMovesTheDeadlineOnlyWithProgress) {
  // The whole answer is 138 bytes. A capacity of 20 covers the status line of 17 bytes and 3 bytes
  // of the next line, so the first write stops in the middle of the head.
  auto transport = std::make_unique<FakeTransport>(
      std::vector<ScriptedRead>{data("GET / HTTP/1.1\r\n\r\n")}, 20, WriteStatus::want_write);
  FakeTransport& fake = *transport;
  Connection connection = make_connection(std::move(transport));
  std::array<char, read_chunk_bytes> scratch{};
  ASSERT_EQ(continue_reading_head(connection, scratch), Next::queue);
  const auto first = std::chrono::steady_clock::now();
  const auto handler = [](const Request&, std::string_view, std::string_view,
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
  // Room for 50 more bytes is progress but does not finish the 138, so the connection still waits
  // for writing.
  EXPECT_EQ(continue_writing(connection, first + 10s), Next::wait_write);
  EXPECT_EQ(connection.deadline, first + 10s + write_stall_limit);

  fake.make_room(1000);
  // Capturing starts only now because the success line belongs to the last byte of the answer, not
  // to the partial writes before it.
  StdoutCapture capture;
  EXPECT_EQ(continue_writing(connection, first + 11s), Next::close);
  EXPECT_EQ(log_messages(capture.stop()), std::vector<std::string>{success});
  // "HTTP/1.1 200 OK", the connection's own line, the empty line, the body.
  EXPECT_EQ(fake.written.size(), 17U + 19U + 2U + 100U);
}

// A kept connection's stub answer: the connection adds its own line.
HandlerOutcome kept_answer(std::string body) {
  return Response{200, {}, std::move(body)};
}

TEST(KeptConnectionTest, PipelinedRequestsAreHandledOneHeadAtATime) {
  auto transport = std::make_unique<FakeTransport>(
      std::vector<ScriptedRead>{data("GET /a HTTP/1.1\r\n\r\nGET /b HT"), data("TP/1.1\r\n\r\n")},
      unlimited);
  FakeTransport& fake = *transport;
  Connection connection = make_connection(std::move(transport));
  // An idle timeout of 5 seconds and at most 100 answers on the connection.
  connection.keep_alive = {5s, 100};
  std::array<char, read_chunk_bytes> scratch{};
  std::vector<std::string> handled;
  const auto handler = [&](const Request& request, std::string_view, std::string_view,
                           DocumentTags&) {
    handled.emplace_back(request.text);
    return kept_answer(std::to_string(handled.size()));
  };
  const auto now = start + 1s;
  ASSERT_EQ(continue_reading_head(connection, scratch, now), Next::queue);
  EXPECT_EQ(serve_request(connection, handler, "80", "80", now), Next::next_request);
  EXPECT_EQ(fake.written, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n1");
  // The bytes after the first head wait as the start of the next one.
  EXPECT_EQ(connection.head, "GET /b HT");

  const auto later = now + 2s;
  // The leftover "GET /b HT" is no complete head, so this call reads on at once, finds "TP/1.1"
  // and the empty line, and queues the request without a wait in between.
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
  // The idle deadline of start + 60s no longer counts once a byte is there. The head deadline runs
  // from that byte's arrival at 30 seconds, not from the end of the previous answer.
  EXPECT_EQ(connection.deadline, start + 30s + head_deadline);
}

// A close between requests is the normal end of a kept connection, so there is neither an answer
// nor a log line. On the first request the same empty close gives Next::queue instead, as
// ReadingTheHead expects.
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
  // The limit of 100 includes the current request: with 99 answered before, this is the 100th and
  // closes, with 98 it is the 99th and keeps. A body is never read as a request: "hello" and the
  // GET behind it stay unanswered, and being unread input they lead to linger.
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
    const auto handler = [&](const Request& request, std::string_view, std::string_view,
                             DocumentTags&) {
      handled = request.text;
      return kept_answer("x");
    };
    EXPECT_EQ(serve_request(connection, handler, "80", "80", start), c.next);
    EXPECT_EQ(handled, c.handled);
    // The comparison covers everything written, so it also shows that no second answer followed
    // for bytes behind the first head.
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
  // In the last case the policy would allow keeping, but the peer closed before the head was
  // complete, so the answer still closes the connection.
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
    // Copies of what the first pass could change, to be compared after it has returned.
    const std::string head = connection.head;
    const std::optional<std::size_t> head_end = connection.head_end;
    const Deadline deadline = connection.deadline;

    std::vector<std::string> handled;
    StdoutCapture capture;
    const Next stopped = serve_request(
        connection,
        [&](const Request& request, std::string_view, std::string_view,
            DocumentTags& tags) -> HandlerOutcome {
          handled.emplace_back(request.text);
          // The lines the pass kept.
          tags.log.push_back({"pass.cpp", 1, "kept", "kept line\n"});
          // Tells serve_request that there is no answer yet. It must then return Next::queue, so
          // that the same request is handed out again.
          return MustWait{};
        },
        "80", "80", now);
    EXPECT_EQ(log_messages(capture.stop()), std::vector<std::string>{});
    EXPECT_EQ(stopped, Next::queue);
    EXPECT_EQ(connection.state, ConnectionState::reading_head);
    EXPECT_EQ(connection.head, head);
    EXPECT_EQ(connection.head_end, head_end);
    EXPECT_EQ(connection.answered, c.answered);
    // The write stall limit must not start here, since nothing is being written.
    EXPECT_EQ(connection.deadline, deadline);
    EXPECT_FALSE(connection.out.has_value());
    ASSERT_EQ(connection.tags.log.size(), 1U);
    EXPECT_EQ(fake.writes, 0);

    // The worker's pass.
    std::size_t kept_before = 0;
    EXPECT_EQ(
        serve_request(
            connection,
            [&](const Request& request, std::string_view, std::string_view, DocumentTags& tags) {
              handled.emplace_back(request.text);
              // The line added in the first pass has to be visible already, so that this pass can
              // tell what has been logged and not repeat it.
              kept_before = tags.log.size();
              return kept_answer("x");
            },
            "80", "80", now),
        c.next);
    EXPECT_EQ(handled, (std::vector<std::string>{c.handled, c.handled}));
    EXPECT_EQ(kept_before, 1U);
    // Two passes, one answer: counting the first pass too would bring the connection to its
    // request limit early.
    EXPECT_EQ(connection.answered, c.answered + 1);
    EXPECT_EQ(connection.head, c.left);
    EXPECT_EQ(fake.written, "HTTP/1.1 200 OK\r\nConnection: " + c.connection_line + "\r\n\r\nx");
    // The next request starts its passes afresh.
    EXPECT_TRUE(connection.tags.log.empty());
  }
}

}  // namespace
}  // namespace tolvar
