// The access log through the real binary: one Combined-format line per
// answered request, rotation by SIGUSR1, and a log that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/combined_log.hpp"
#include "support/loopback_client.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// A strict Combined Log Format line: the fields a log analyser reads.

struct Fields {
  // The member order is a contract: parse_line and the expected rows fill it by position, and as
  // all are strings, a swap would still compile.
  std::string client, user, request, status, bytes, referer, agent;
};

// A file that does not exist reads as no lines, so callers can poll before it is created. A last
// line without its line end counts as well.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The lines of the file once it holds at least `count`, waiting at most
// five seconds (the writer thread writes soon after each answer).
std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count) {
  // Returns at the first read with enough lines, so the result may hold more than `count`; callers
  // that need an exact number check the size.
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::vector<std::string> lines = file_lines(path);
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(10ms);
  }
  // Out of time, it hands back whatever is there, and the caller's size check reports the
  // shortfall.
  return file_lines(path);
}

// A line that does not match is recorded as a failure without ending the test, and the empty
// fields returned then fail the comparisons too.
Fields parse_line(const std::string& line) {
  std::smatch match;
  if (!std::regex_match(line, match, test::combined_log_line())) {
    ADD_FAILURE() << "not a Combined-format line: " << line;
    return {};
  }
  // Group 3 has no member in Fields and is passed over.
  return {match[1], match[2], match[4], match[5], match[6], match[7], match[8]};
}

class AccessLogTest : public ::testing::Test {
 protected:
  // Writes the site and its configuration, then starts the server and waits until it listens.
  // `extra` is appended as further top-level YAML, so it has to end its own lines.
  void start(const std::string& access_log, const std::string& extra = "") {
    dir_.write("www/index.html", "0123456789\n");
    dir_.write("private/index.html", "secret\n");
    // The port is picked here and becomes part of both host names, so tests build their requests
    // only after start().
    port_ = test::free_port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    private_host_ = "private.test:" + std::to_string(port_);
    const auto users = dir_.write("users.txt", "alice:c2VjcmV0\n");
    // Two hosts share the port: the plain one serves www, the other serves private and asks for
    // credentials from the users file.
    const std::string hosts = "hosts:\n  \"" + host_ +
                              "\": {root: " + (dir_.path() / "www").string() + "}\n  \"" +
                              private_host_ + "\": {root: " + (dir_.path() / "private").string() +
                              ", authfile: " + users.string() + "}\nssl: {}\n";
    const auto config =
        dir_.write("tolvar.yaml", hosts + "access_log: " + access_log + "\n" + extra);
    server_ = test::start_server(config, dir_.path());
    ASSERT_TRUE(test::wait_until_listening(port_)) << server_->errors();
  }

  std::string get(const std::string& request) { return test::exchange(port_, request).bytes; }

  // Declared before server_, so it is destroyed after it and the directory outlives the process
  // using it.
  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::string private_host_;
  std::unique_ptr<test::ServerProcess> server_;
};

TEST_F(AccessLogTest, OneCombinedLinePerAnsweredRequest) {
  const auto log = dir_.path() / "access.log";
  start(log.string());
  // The rows are built after start() because they contain the host names. An empty `bytes` means
  // the length is taken from the answer itself; fixed values are file sizes, such as 11 for ten
  // digits and a line end. A quote in the agent is expected as \x22, so it cannot end its field.
  const struct {
    std::string name;
    std::string request;
    Fields expected;
  } cases[] = {
      {"a document with referer and agent",
       "GET /index.html HTTP/1.1\r\nHost: " + host_ +
           "\r\nReferer: http://a.test/\r\nUser-Agent: test \"agent\"\r\n\r\n",
       {"127.0.0.1", "-", "GET /index.html HTTP/1.1", "200", "11", "http://a.test/",
        "test \\x22agent\\x22"}},
      {"HEAD sends no body",
       "HEAD / HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
       {"127.0.0.1", "-", "HEAD / HTTP/1.1", "200", "-", "-", "-"}},
      {"not found: the page's bytes",
       "GET /missing HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
       {"127.0.0.1", "-", "GET /missing HTTP/1.1", "404", "", "-", "-"}},
      {"refused credentials name no user",
       "GET / HTTP/1.1\r\nHost: " + private_host_ +
           "\r\nAuthorization: Basic YWxpY2U6d3Jvbmc=\r\n\r\n",
       {"127.0.0.1", "-", "GET / HTTP/1.1", "401", "", "-", "-"}},
      {"accepted credentials name the user",
       "GET / HTTP/1.1\r\nHost: " + private_host_ +
           "\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n",
       {"127.0.0.1", "alice", "GET / HTTP/1.1", "200", "7", "-", "-"}},
      {"a forged line stays inside its field",
       "GET /x\r\n1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 1 \"-\" \"-\"\r\n\r\n",
       {"127.0.0.1", "-", "GET /x", "404", "", "-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting first ties the new line to this request: with 2 lines before, the test waits for 3
    // and accepts neither fewer nor more.
    const std::size_t before = file_lines(log).size();
    const std::string answer = get(c.request);
    const std::vector<std::string> lines = wait_for_lines(log, before + 1);
    // Also guards lines.back(), which needs a line to exist.
    ASSERT_EQ(lines.size(), before + 1);
    const Fields fields = parse_line(lines.back());
    EXPECT_EQ(fields.client, c.expected.client);
    EXPECT_EQ(fields.user, c.expected.user);
    EXPECT_EQ(fields.request, c.expected.request);
    EXPECT_EQ(fields.status, c.expected.status);
    // Bytes sent are the body actually written: the answer's body length.
    const std::string body = test::split_response(answer).body;
    // A row's own value wins. Otherwise the received body decides: 24 bytes give "24", and an
    // empty body gives "-" rather than "0".
    const std::string bytes = c.expected.bytes.empty()
                                  ? (body.empty() ? "-" : std::to_string(body.size()))
                                  : c.expected.bytes;
    EXPECT_EQ(fields.bytes, bytes);
    EXPECT_EQ(fields.referer, c.expected.referer);
    EXPECT_EQ(fields.agent, c.expected.agent);
  }
}

TEST_F(AccessLogTest, EveryRequestOfAKeptConnectionHasItsLine) {
  const auto log = dir_.path() / "access.log";
  start(log.string(), "keepalive_timeout: 5\n");
  const Socket connection = test::connect_loopback(port_);
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  // All three requests go out in one piece, before any answer is read. Only the last asks for a
  // close, which lets read_until_close end without waiting for the keep-alive timeout.
  ASSERT_TRUE(test::send_all(connection, request + request + "GET /index.html HTTP/1.1\r\nHost: " +
                                             host_ + "\r\nConnection: close\r\n\r\n"));
  const test::Received received = test::read_until_close(connection);
  EXPECT_EQ(test::occurrences(received.bytes, "HTTP/1.1 200 OK"), 3U);
  const std::vector<std::string> lines = wait_for_lines(log, 3);
  // The wait is content with three or more lines; this makes it exactly three.
  ASSERT_EQ(lines.size(), 3U);
  for (const std::string& line : lines) {
    EXPECT_EQ(parse_line(line).request, "GET /index.html HTTP/1.1");
    EXPECT_EQ(parse_line(line).bytes, "11");
  }
}

TEST_F(AccessLogTest, UserSignalOneReopensTheFileForRotation) {
  const auto log = dir_.path() / "access.log";
  const auto rotated = dir_.path() / "access.log.1";
  start(log.string());
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  get(request);
  // The line must be on disk before the rename, or it could not be counted on to be in the rotated
  // file.
  ASSERT_EQ(wait_for_lines(log, 1).size(), 1U);
  // A rename does not affect an open file: until the server reopens the path, its lines go on to
  // the renamed file.
  std::filesystem::rename(log, rotated);
  ASSERT_EQ(::kill(server_->pid(), SIGUSR1), 0);
  // The signal is handled asynchronously, so the next requests wait for this message; sent
  // earlier, their lines might still reach the old file.
  ASSERT_TRUE(server_->wait_for_output("Access log reopened")) << server_->output();
  get(request);
  get(request);
  // Both later lines are in the new file, while the rotated one keeps its single line.
  EXPECT_EQ(wait_for_lines(log, 2).size(), 2U);
  EXPECT_EQ(file_lines(rotated).size(), 1U);
  EXPECT_EQ(test::occurrences(server_->output(), "Signal SIGUSR1 ignored"), 0U);
}

TEST_F(AccessLogTest, AFileThatCannotBeWrittenDropsLinesWithOneWarning) {
  // Every write to /dev/full fails as on a full disk.
  start("/dev/full");
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  // Each answer must arrive whole although its log line cannot be written.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(test::split_response(get(request)).body, "0123456789\n");
  }
  ASSERT_TRUE(server_->wait_for_output("lines dropped (the file cannot be written)"))
      << server_->output();
  // Serving goes on, and the warning is not repeated within the minute.
  EXPECT_EQ(test::split_response(get(request)).body, "0123456789\n");
  // Gives the writer time to deal with the last request's line, so that a second warning would
  // show in the count.
  std::this_thread::sleep_for(200ms);
  // Counts the common prefix, so a differently worded second message would be noticed too.
  EXPECT_EQ(test::occurrences(server_->output(), "Access log: "), 1U);
}

TEST_F(AccessLogTest, ARemovedFileIsOpenedAnew) {
  const auto log = dir_.path() / "access.log";
  start(log.string());
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  get(request);
  // The line shows that the server has the file open, so the removal takes away a file in use.
  ASSERT_EQ(wait_for_lines(log, 1).size(), 1U);
  std::filesystem::remove(log);
  // The writer looks for a removed file at most once a second; the lines of
  // the requests until then go to the removed file.
  for (int attempt = 0; attempt < 50 && !std::filesystem::exists(log); ++attempt) {
    get(request);
    // At most 50 rounds with 100 ms pauses, about five seconds, which leaves room for several of
    // the writer's checks.
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(std::filesystem::exists(log));
  get(request);
  // Asks for at least one line, not a number: how many requests fell before the reopening depends
  // on timing.
  EXPECT_FALSE(wait_for_lines(log, 1).empty());
}

// Uses no fixture, since start() expects a server that listens and this one must exit.
TEST(AccessLogConfig, AnAccessLogThatCannotBeOpenedStopsTheStart) {
  const test::TempDir dir;
  // The parent folder is never created, so opening the file fails with the system's "No such file
  // or directory".
  const std::string log = (dir.path() / "no-such-folder" / "access.log").string();
  const auto config = dir.write("tolvar.yaml", "hosts: {}\nssl: {}\naccess_log: " + log + "\n");
  test::RunOptions options;
  // A server that started despite the error would keep running; the limit turns that into
  // timed_out instead of a hanging test.
  options.timeout = 10s;
  const test::ProcessResult result =
      test::run_process(test::tolvar_binary().string(), {"-f", config.string()}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  // Compares the whole error output, so the message must name the configuration file, the key, the
  // path and the cause, and nothing else may be printed there.
  EXPECT_EQ(result.err, config.string() + ": \"access_log\" cannot be opened: " + log +
                            ": No such file or directory\n");
}

}  // namespace
}  // namespace tolvar
