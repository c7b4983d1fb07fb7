#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// A line that quotes 1024 bytes of a client's text, each escaped to four
// ("\x01"), with its prefix and the " ... (N more bytes)" marker.
constexpr std::size_t max_line_bytes = 4300;

// Hostile texts of about 8 KiB in every place a request is quoted in the log
// (the head, the target, the document path, the host, the query): at debug
// level, every line stays a log line of at most about 4.2 KB.
TEST(LogLinesTest, EightKibibytesFromAClientMakeLinesOfAtMostFourKilobytes) {
  test::TempDir dir;
  dir.write("www/index.html", "fine\n");
  const std::uint16_t port = test::free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto config =
      dir.write("tolvar.yaml", test::yaml_config({{host, dir.path() / "www", {}}}, "debug"));
  const auto server = test::start_server(config, dir.path());
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();

  // The head must stay within the 8 KiB the server reads of it, or the
  // request line would lose its "HTTP/1.1" and name no target.
  const std::string controls(8 * 1024 - 100, '\x01');
  const std::string path(8 * 1024 - 100, 'a');
  const std::string h = "Host: " + host + "\r\n";
  const std::vector<std::string> requests = {
      "GET /" + controls + " HTTP/1.1\r\n" + h + "\r\n",
      "GET /" + path + " HTTP/1.1\r\n" + h + "\r\n",
      "GET /index.html?" + controls + " HTTP/1.1\r\n" + h + "\r\n",
      "GET /index.html HTTP/1.1\r\nHost: " + controls + "\r\n\r\n",
      // A bidi override in the middle of a long path.
      "GET /" + std::string(600, 'b') + "\xe2\x80\xae" + std::string(7000, 'c') + " HTTP/1.1\r\n" +
          h + "\r\n",
  };
  for (const std::string& request : requests) {
    ASSERT_LT(request.size(), 8192u);
    const test::Received received = test::exchange(port, request, 10s);
    EXPECT_TRUE(received.closed) << "no answer";
    EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 ")) << received.bytes.substr(0, 100);
  }
  // One warning for each of the three missing documents.
  ASSERT_TRUE(server->wait_for_output_count("Requested document not found: ", 3, 10s))
      << server->output().substr(0, 2000);
  ASSERT_TRUE(server->wait_for_output_count("Requested host: ", requests.size(), 10s));
  ASSERT_TRUE(server->wait_for_output("Search params (NOT used at the moment!): ", 10s));
  // The last line of every request: the lines before it are whole.
  ASSERT_TRUE(server->wait_for_output_count("Write content successfull", requests.size(), 10s));

  const std::vector<std::string> lines = test::complete_lines(server->output());
  ASSERT_GT(lines.size(), 5 * requests.size());
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), max_line_bytes) << line.substr(0, 200);
    EXPECT_TRUE(test::is_log_line(line)) << line.substr(0, 200);
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << "raw bidi override in the log";
  }
  // Every message longer than 1024 bytes quotes a cut text and says so: the
  // five heads; for each of the three long targets its request, path and
  // warning lines; the host and the query.
  std::size_t cut_lines = 0;
  for (const std::string& message : test::log_messages(server->output())) {
    if (message.size() <= 1024) continue;
    ++cut_lines;
    EXPECT_TRUE(message.ends_with(" more bytes)")) << message.substr(0, 200);
  }
  EXPECT_EQ(cut_lines, 5u + 3 * 3 + 2);
  EXPECT_NE(server->output().find("\\xe2\\x80\\xae"), std::string::npos);
  EXPECT_FALSE(server->wait_for_exit(0ms).has_value()) << "the server ended";
  EXPECT_EQ(server->errors(), "");
}

// Configured values printed at start-up are escaped too (not cut): a root,
// a host key and a configuration file name holding ESC show it as \x1b, so
// a configuration cannot send terminal sequences through the log either.
TEST(LogLinesTest, ConfiguredValuesAtStartUpAreEscaped) {
  test::TempDir dir;
  const std::string strange = "www\x1b[31m";
  dir.write(strange + "/index.html", "fine\n");
  const std::uint16_t port = test::free_port();
  const std::string key = "127.0.0.1:" + std::to_string(port);
  // YAML's "\e" is ESC; "\t" a tab in the resources path.
  const std::string yaml = "hosts:\n  \"" + key + "\":\n    root: \"" + dir.path().string() +
                           "/www\\e[31m\"\n    resources: \"res\\tx\"\nssl: {}\nloglevel: info\n";
  const auto config = dir.write("tolvar\x1b]0;title\x07.yaml", yaml);
  const auto server = test::start_server(config, dir.path());
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();
  ASSERT_TRUE(server->wait_for_output("Listening on normal port: ")) << server->output();

  const std::vector<std::string> messages = test::log_messages(server->output());
  const auto has = [&](const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  };
  EXPECT_TRUE(has("Config file: " + dir.path().string() + "/tolvar\\x1b]0;title\\x07.yaml"))
      << server->output();
  EXPECT_TRUE(has(key + ": Document root: " + dir.path().string() + "/www\\x1b[31m"))
      << server->output();
  EXPECT_TRUE(has(key + ": Resources root: res\\tx")) << server->output();
  for (const std::string& line : test::complete_lines(server->output())) {
    EXPECT_TRUE(test::is_log_line(line)) << line;
  }
  // Still serving from the root with the odd name.
  const test::Received received =
      test::exchange(port, "GET /index.html HTTP/1.1\r\nHost: " + key + "\r\n\r\n");
  EXPECT_EQ(test::split_response(received.bytes).body, "fine\n");
}

}  // namespace
}  // namespace tolvar
