/*
 * Starts the server as a separate process and judges it from outside: by the bytes it sends back
 * over loopback connections, by its log and error output, and by its exit status. A test that
 * sends requests first builds its document roots, then calls the fixture's start, which writes the
 * configuration and launches the process, and waits for the port to listen. Ports are chosen at
 * run time and are part of the host keys, so Host lines and expected log lines are built from the
 * same numbers. The later tests cover listeners that cannot open and a server with no hosts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/media_types.hpp"
#include "net/socket.hpp"
#include "process/ports.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::free_port;
using test::HostEntry;
using test::log_messages;
using test::ServerProcess;

// Both the file on disk and the expected response are made from this text, so the two cannot drift
// apart.
constexpr std::string_view index_page = "<html>tolvar test</html>\n";

// GoogleTest builds a new fixture object for each test, so no files are shared between tests. The
// process handle is a local of the test body and is destroyed before the directory it runs in.
class ServerTest : public ::testing::Test {
 protected:
  // A document root with index.html, its time fixed.
  std::filesystem::path make_root(const std::string& name, std::string_view index) {
    // The name doubles as the directory, so two hosts of one test need different names or they
    // would share one index.html.
    const auto page = dir_.write(name + "/index.html", index);
    test::set_mtime(page, 784887151);  // Tue, 15 Nov 1994 08:12:31 GMT
    return dir_.path() / name;
  }

  // The caller owns the process and keeps the pointer for as long as it needs the server. The
  // configuration has a fixed file name, so a second call in the same test would overwrite the
  // first one's.
  std::unique_ptr<ServerProcess> start(const std::vector<HostEntry>& hosts,
                                       const std::string& loglevel = "info") {
    const auto config = dir_.write("tolvar.yaml", test::yaml_config(hosts, loglevel));
    config_path_ = config;
    return test::start_server(config, dir_.path());
  }

  test::TempDir dir_;
  // Empty until start has run; the start-up tests need it for the "Config file: " line.
  std::filesystem::path config_path_;
};

// The host goes into the Host line unchanged, so the caller includes the port, as in the host's
// key.
std::string get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: e2e\r\n\r\n";
}

TEST_F(ServerTest, StartUpLinesInOrder) {
  const std::uint16_t port = free_port();
  const auto root = make_root("www", index_page);
  const std::string key = "127.0.0.1:" + std::to_string(port);
  const auto server = start({{key, root, {}}});
  // This begins the last of the seven expected lines, so once it has arrived the earlier ones are
  // in the output too.
  ASSERT_TRUE(server->wait_for_output("Listening on normal port: ")) << server->output();
  ASSERT_TRUE(test::wait_until_listening(port));

  const std::vector<std::string> messages = log_messages(server->output());
  // One port needs at least one worker, hence the lower bound of 1.
  const std::uint64_t workers = std::max<std::uint64_t>(get_processor_count(), 1);
  // The extension count depends on the installed table, so it is taken from the same file here
  // instead of being written as a number.
  const MediaTypes system_table = load_media_types(std::string(system_media_types_path));
  ASSERT_TRUE(system_table.loaded()) << "install the media-types package";
  const std::vector<std::string> expected = {
      "Starting tolvar/2 (DEV)",
      "Config file: " + config_path_.string(),
      "Media types: /etc/mime.types (" + std::to_string(system_table.size()) + " extensions)",
      key + ": Document root: " + root.string(),
      key + ": Resources root: ",
      "Using " + std::to_string(workers) + " workers",
      "Listening on normal port: " + std::to_string(port),
  };
  // This has to stop the test when it fails: the range below reaches to begin() + 7 and must not
  // run past a shorter vector. The 7 has to follow the length of the expected list.
  ASSERT_GE(messages.size(), expected.size()) << server->output();
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 7), expected);
  EXPECT_EQ(server->errors(), "");
}

TEST_F(ServerTest, AnswersWithExactHeadAndBody) {
  const std::uint16_t port = free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto server = start({{host, make_root("www", index_page), {}}});
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();

  const test::Received received = test::exchange(port, get("/index.html", host));
  EXPECT_TRUE(received.closed);
  const test::SplitResponse response = test::split_response(received.bytes);
  // The date differs from run to run and is masked; the rest of the head has to match byte for
  // byte, which is why make_root fixes the file's time.
  EXPECT_EQ(test::mask_date(response.head), test::document_head(index_page, "text/html"));
  EXPECT_EQ(response.body, index_page);
}

TEST_F(ServerTest, ClosesAfterOneResponseEvenWithKeepAlive) {
  const std::uint16_t port = free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto server = start({{host, make_root("www", index_page), {}}});
  ASSERT_TRUE(test::wait_until_listening(port));

  const std::string keep_alive =
      "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  // The second case puts two complete requests into one send, and the loop below still expects a
  // single status line.
  const std::vector<Case> cases = {
      {"keep-alive asked", keep_alive},
      {"second request pipelined", keep_alive + keep_alive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Received received = test::exchange(port, c.request);
    EXPECT_TRUE(received.closed);
    // On Linux, closing a socket that has unread input sends a reset, which can cost the client
    // the end of the response. An orderly close is therefore checked separately from the content.
    EXPECT_FALSE(received.reset);
    EXPECT_EQ(test::occurrences(received.bytes, "HTTP/1.1 "), 1U);
    EXPECT_EQ(test::split_response(received.bytes).body, index_page);
  }
}

TEST_F(ServerTest, RequestSplitInTwoSegments) {
  const std::uint16_t port = free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto server = start({{host, make_root("www", index_page), {}}});
  ASSERT_TRUE(test::wait_until_listening(port));

  const Socket connection = test::connect_loopback(port);
  // Handled from the first segment alone, the target would be "/ind".
  ASSERT_TRUE(test::send_all(connection, "GET /ind"));
  // The pause gives the server time to read the first part alone; sent back to back, both parts
  // could arrive in a single read and the split would go untested.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(test::send_all(connection, "ex.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  const test::Received received = test::read_until_close(connection);
  const test::SplitResponse response = test::split_response(received.bytes);
  EXPECT_EQ(test::mask_date(response.head), test::document_head(index_page, "text/html"));
  EXPECT_EQ(response.body, index_page);
}

TEST_F(ServerTest, HostAndAuthorizationNearTheEndOfALongHead) {
  const std::uint16_t port = free_port();
  const std::string first = "a.example:" + std::to_string(port);
  const std::string second = "b.example:" + std::to_string(port);
  // alice / secret; the file holds the password in Base64.
  const auto authfile = dir_.write("users.txt", "alice:c2VjcmV0\n");
  // Both hosts share a port, so a Host line that was missed would show up as the body of the first
  // host. The second one also needs the credentials, so both late lines must be found for a 200.
  const auto server = start({{first, make_root("a", "first host\n"), {}},
                             {second, make_root("b", "second host\n"), authfile}});
  ASSERT_TRUE(test::wait_until_listening(port));

  const std::string lines_before = "GET /index.html HTTP/1.1\r\nX-Padding: ";
  const std::string lines_after =
      "\r\nHost: " + second + "\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n";
  // The padding fills the head up to 3000 bytes whatever the length of the port. With a five-digit
  // port there are 37 bytes before it and 66 after it, which leaves 2897 for the padding.
  const std::string request = lines_before +
                              std::string(3000 - lines_before.size() - lines_after.size(), 'p') +
                              lines_after;
  ASSERT_EQ(request.size(), 3000U);

  const test::Received received = test::exchange(port, request);
  const test::SplitResponse response = test::split_response(received.bytes);
  EXPECT_TRUE(response.head.starts_with("HTTP/1.1 200 OK\r\n")) << response.head;
  EXPECT_EQ(response.body, "second host\n");
}

TEST_F(ServerTest, HeadLongerThanTheBufferIsAnsweredAndReadCompletely) {
  const std::uint16_t port = free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto root = make_root("www", index_page);
  std::string big;
  // Numbered lines make a lost, repeated or misplaced piece visible, which a body of one repeated
  // character would not.
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\n";
  dir_.write("www/big.txt", big);
  const auto server = start({{host, root, {}}});
  ASSERT_TRUE(test::wait_until_listening(port));

  std::string request = "GET /big.txt HTTP/1.1\r\nHost: " + host + "\r\n";
  // The loop ends at 19900 bytes or more. The last line added has a three-digit number and 74
  // bytes, so the finished head, with its blank line, has between 19902 and 19975.
  for (int i = 0; request.size() < 20000 - 100; ++i) {
    request += "X-Fill-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  }
  request += "\r\n";
  ASSERT_GT(request.size(), 19000U);

  // The whole head is sent before anything is read, as a client does: the
  // part beyond the server's buffer stays unread on the server.
  for (int round = 0; round < 5; ++round) {
    // Whether a close with unread input destroys the response depends on timing, so a single good
    // round would prove little.
    SCOPED_TRACE("round " + std::to_string(round));
    const test::Received received = test::exchange(port, request);
    EXPECT_TRUE(received.closed);
    EXPECT_FALSE(received.reset);
    const test::SplitResponse response = test::split_response(received.bytes);
    EXPECT_NE(response.head.find("\r\nContent-Length: " + std::to_string(big.size()) + "\r\n"),
              std::string::npos)
        << response.head;
    EXPECT_EQ(response.body.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 300000 bytes.
    EXPECT_TRUE(response.body == big);
  }
}

TEST_F(ServerTest, ThreePortsAllOpen) {
  const std::vector<std::uint16_t> ports = {free_port(), free_port(), free_port()};
  std::vector<HostEntry> hosts;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string name = "site" + std::to_string(i);
    hosts.push_back({name + ":" + std::to_string(ports[i]), make_root(name, name + "\n"), {}});
  }
  const auto server = start(hosts);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE("port " + std::to_string(ports[i]));
    // The wait is repeated per port, because one port listening does not show that the next one is
    // open yet.
    ASSERT_TRUE(test::wait_until_listening(ports[i])) << server->output() << server->errors();
    const std::string host = "site" + std::to_string(i) + ":" + std::to_string(ports[i]);
    const test::Received received = test::exchange(ports[i], get("/index.html", host));
    EXPECT_EQ(test::split_response(received.bytes).body, "site" + std::to_string(i) + "\n");
    EXPECT_TRUE(server->wait_for_output("Listening on normal port: " + std::to_string(ports[i])));
  }
  // Every port has a start-up worker of its own.
  const std::uint64_t workers = std::max<std::uint64_t>(get_processor_count(), ports.size());
  // With three ports, a machine with two processors gets 3 workers and one with eight gets 8.
  EXPECT_NE(server->output().find("Using " + std::to_string(workers) + " workers"),
            std::string::npos);
}

// A host answers only on the port of its key: a Host line naming a host of
// another port reaches the first host of the port the request came in on,
// never the named one, so a host meant for one port (a TLS port, a port
// behind a firewall) is not reached through another.
TEST_F(ServerTest, AHostIsReachedOnlyThroughItsOwnPort) {
  const std::uint16_t first_port = free_port();
  const std::uint16_t second_port = free_port();
  const std::string first = "first:" + std::to_string(first_port);
  const std::string also = "also:" + std::to_string(first_port);
  const std::string other = "other:" + std::to_string(second_port);
  // The host of the second port stands between the two of the first, so the first host of a port
  // is not simply the first of the table, nor are a port's hosts neighbours in it.
  const auto server = start({{first, make_root("first", "first host of the first port\n"), {}},
                             {other, make_root("other", "the host of the second port\n"), {}},
                             {also, make_root("also", "second host of the first port\n"), {}}},
                            "debug");
  ASSERT_TRUE(test::wait_until_listening(first_port)) << server->errors();
  ASSERT_TRUE(test::wait_until_listening(second_port)) << server->errors();

  const struct {
    std::uint16_t port;
    std::string host;
    std::string body;
  } cases[] = {
      {first_port, other, "first host of the first port\n"},
      {first_port, also, "second host of the first port\n"},
      {first_port, first, "first host of the first port\n"},
      {second_port, other, "the host of the second port\n"},
      {second_port, also, "the host of the second port\n"},
      {second_port, first, "the host of the second port\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host + " on port " + std::to_string(c.port));
    const test::Received received = test::exchange(c.port, get("/index.html", c.host));
    const test::SplitResponse response = test::split_response(received.bytes);
    EXPECT_TRUE(response.head.starts_with("HTTP/1.1 200 OK\r\n")) << response.head;
    EXPECT_EQ(response.body, c.body);
  }
  // The three misdirected requests were each a host not found on their port.
  EXPECT_TRUE(server->wait_for_output_count("Host not found", 3)) << server->output();
  // Three of the six requests name a host of their own port, so the exact count also shows that
  // none of those took the fallback.
  EXPECT_EQ(test::occurrences(server->output(), "Host not found"), 3u) << server->output();
}

TEST_F(ServerTest, PortInUseFailsAlone) {
  const std::uint16_t busy = free_port();
  const std::uint16_t good = free_port();
  // Kept in a variable to the end of the test, so the port stays taken while the server tries to
  // bind it.
  const Socket holder = test::listen_loopback(busy);
  const auto server = start({{"busy:" + std::to_string(busy), make_root("busy", "busy\n"), {}},
                             {"good:" + std::to_string(good), make_root("good", "good\n"), {}}});

  ASSERT_TRUE(server->wait_for_errors("Address already in use")) << server->errors();
  ASSERT_TRUE(test::wait_until_listening(good));
  const test::Received received =
      test::exchange(good, get("/index.html", "good:" + std::to_string(good)));
  EXPECT_EQ(test::split_response(received.bytes).body, "good\n");
  EXPECT_NE(server->errors().find("port " + std::to_string(busy)), std::string::npos)
      << server->errors();
  // Only the port that listens says so.
  EXPECT_TRUE(server->wait_for_output("Listening on normal port: " + std::to_string(good) + "\n"));
  // The line end belongs to the search: without it, a busy port 4100 would be found in the line of
  // a good port 41000.
  EXPECT_EQ(server->output().find("Listening on normal port: " + std::to_string(busy) + "\n"),
            std::string::npos)
      << server->output();
  // No exit status within the wait means the server is still running despite the failed listener.
  EXPECT_FALSE(server->wait_for_exit(200ms).has_value());
}

TEST_F(ServerTest, PortAboveTheTcpRangeFailsBeforeBind) {
  // 65616 wraps to 80 in a 16-bit port field.
  const std::uint16_t good = free_port();
  const auto server = start({{"wrap:65616", make_root("wrap", "wrap\n"), {}},
                             {"good:" + std::to_string(good), make_root("good", "good\n"), {}}});

  ASSERT_TRUE(server->wait_for_errors("65616")) << server->errors();
  ASSERT_TRUE(test::wait_until_listening(good));
  EXPECT_NE(server->errors().find("above 65535"), std::string::npos) << server->errors();
  EXPECT_TRUE(server->wait_for_output("Listening on normal port: " + std::to_string(good) + "\n"));
  EXPECT_EQ(server->output().find("Listening on normal port: 65616"), std::string::npos);
  // Looks at the sockets of this process instead of trying to connect, since another program on
  // the machine may be listening on port 80.
  EXPECT_FALSE(test::process_listens_on(server->pid(), 80));
  // The counterpart to the check above: it shows that the lookup does find a port on which the
  // server listens.
  EXPECT_TRUE(test::process_listens_on(server->pid(), good));
}

TEST_F(ServerTest, EveryListenerFailingEndsWithStatusOne) {
  const std::uint16_t busy = free_port();
  const Socket holder = test::listen_loopback(busy);
  // Three different reasons to fail: a port that is not a number, one out of range and one already
  // in use. Each must be reported under its own port, and with no listener left the process ends.
  const auto server = start({{"a:web", make_root("a", "a\n"), {}},
                             {"b:70000", make_root("b", "b\n"), {}},
                             {"c:" + std::to_string(busy), make_root("c", "c\n"), {}}});

  EXPECT_EQ(server->wait_for_exit(10s), 1) << server->output() << server->errors();
  const std::string errors = server->errors();
  for (const std::string& port : std::vector<std::string>{"web", "70000", std::to_string(busy)}) {
    SCOPED_TRACE(port);
    EXPECT_NE(errors.find("port " + port + ":"), std::string::npos) << errors;
  }
}

TEST_F(ServerTest, EmptyHostTableStartsAndStopsItsWorkers) {
  // Without a host there is no port to wait for; the server is expected to end by itself, and the
  // log is read after that, when it is complete.
  const auto server = start({}, "debug");
  ASSERT_EQ(server->wait_for_exit(10s), 0) << server->output() << server->errors();

  const std::vector<std::string> messages = log_messages(server->output());
  const std::uint64_t workers = get_processor_count();
  ASSERT_GE(messages.size(), 4U);
  EXPECT_EQ(messages[0], "Starting tolvar/2 (DEV)");
  EXPECT_EQ(messages[1], "Config file: " + config_path_.string());
  EXPECT_EQ(messages[2].rfind("Media types: /etc/mime.types (", 0), 0u) << messages[2];
  EXPECT_EQ(messages[3], "Using " + std::to_string(workers) + " workers");
  // Gives the position of the first equal message, or -1 if there is none, so a missing message
  // fails the order checks below as well.
  const auto at = [&](const std::string& message) {
    const auto found = std::find(messages.begin(), messages.end(), message);
    return found == messages.end() ? -1 : found - messages.begin();
  };
  EXPECT_GT(at("Sending terminate message to all workers."), 3);
  EXPECT_GT(at("Shutting down all workers."), at("Sending terminate message to all workers."));
  auto previous = at("Shutting down all workers.");
  // The shutdown lines must come in the order of the ids. The workers' own lines need only be
  // present, since their place among the others is not fixed.
  for (std::uint64_t id = 0; id < workers; ++id) {
    SCOPED_TRACE("worker " + std::to_string(id));
    EXPECT_GT(at("Shutting down worker: " + std::to_string(id)), previous);
    previous = at("Shutting down worker: " + std::to_string(id));
    EXPECT_GE(at("Worker was told to terminate, id: " + std::to_string(id)), 0);
  }
  // Four start-up lines, two for the shutdown as a whole and two per worker: 14 with four workers.
  // An additional line of whatever kind fails the test.
  EXPECT_EQ(messages.size(), 6 + 2 * workers) << server->output();
  EXPECT_EQ(server->errors(), "");
}

}  // namespace
}  // namespace tolvar
