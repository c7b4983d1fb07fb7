#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "support/descriptor_limits.hpp"
#include "support/loopback_client.hpp"
#include "support/one_host_fixture.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::free_port;

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: docs\r\n\r\n";
}

class DocumentsTest : public test::OneHostTest {
 protected:
  void start() { OneHostTest::start("docs"); }
};

// With one descriptor left the connection is accepted but the document
// cannot be opened: the answer is 503, never a 404 for a file that exists.
TEST_F(DocumentsTest, ShortOfDescriptorsTheAnswerIs503WhileTheDocumentExists) {
  dir_.write("www/index.html", "present");
  start();
  ASSERT_EQ(test::status_line_of(test::exchange(port_, get("/index.html")).bytes),
            "HTTP/1.1 200 OK");
  {
    const test::DescriptorLimit limit(server_->pid(), test::limit_leaving(server_->pid(), 1));
    ASSERT_TRUE(limit.ok()) << "prlimit on the server failed";
    const test::Received answer = test::exchange(port_, get("/index.html"), 10s);
    ASSERT_TRUE(answer.closed);
    EXPECT_EQ(test::status_line_of(answer.bytes), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(answer.bytes.find("\r\n\r\n503 Service Unavailable - Tolvar 2"), std::string::npos);
  }
  EXPECT_TRUE(server_->wait_for_output("Request failed: Too many open files"));
  EXPECT_EQ(server_->output().find("Requested document not found"), std::string::npos);
  EXPECT_EQ(test::status_line_of(test::exchange(port_, get("/index.html")).bytes),
            "HTTP/1.1 200 OK");
}

// The file is cut while its answer is on the way: the client gets a body
// shorter than the Content-Length and the end of the connection at once, so
// it knows the answer is broken.
TEST_F(DocumentsTest, AFileThatShrinksWhileSentEndsTheConnection) {
  const std::size_t size = 32 * 1024 * 1024;
  const auto file = dir_.write("www/big.bin", std::string(size, 'x'));
  start();
  const Socket connection = test::connect_with_small_window(port_);
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(test::send_all(connection, get("/big.bin")));
  // The server fills the socket buffers and waits; then the file shrinks.
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t count = ::recv(connection.get(), buffer, sizeof(buffer), 0);
    ASSERT_GT(count, 0);
    head.append(buffer, static_cast<std::size_t>(count));
  }
  ASSERT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  std::filesystem::resize_file(file, 0);
  const test::Received rest = test::read_until_close(connection, 10s);
  EXPECT_TRUE(rest.closed || rest.reset);
  EXPECT_FALSE(rest.timed_out);
  EXPECT_LT(head.size() + rest.bytes.size(), size);
  EXPECT_TRUE(server_->wait_for_output("Could not write buffer!"));
}

}  // namespace
}  // namespace tolvar
