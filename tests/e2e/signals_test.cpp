#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/held_output_process.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("www/index.html", "fine\n");
    port_ = test::free_port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    const auto config =
        dir_.write("tolvar.yaml", test::yaml_config({{host_, dir_.path() / "www", {}}}, "info"));
    server_ = std::make_unique<test::HeldOutputProcess>(
        test::tolvar_binary(), std::vector<std::string>{"-f", config.string()}, dir_.path());
    ASSERT_TRUE(test::wait_until_listening(port_)) << server_->errors();
    ASSERT_TRUE(server_->read_until("Listening on normal port: ")) << server_->output();
  }

  bool serves() {
    const test::Received received =
        test::exchange(port_, "GET /index.html HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
    return test::split_response(received.bytes).body == "fine\n";
  }

  std::size_t messages_equal_to(const std::string& message) {
    const std::vector<std::string> messages = test::log_messages(server_->output());
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::unique_ptr<test::HeldOutputProcess> server_;
};

// A closing terminal or an operator's reload habit (SIGHUP) and SIGUSR1 are
// logged and otherwise ignored: the server runs on and answers.
TEST_F(SignalsTest, HangUpAndUserSignalOneAreLoggedAndIgnored) {
  const struct {
    int signal;
    std::string line;
  } cases[] = {
      {SIGHUP, "Signal SIGHUP ignored"},
      {SIGUSR1, "Signal SIGUSR1 ignored"},
      {SIGHUP, "Signal SIGHUP ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = messages_equal_to(c.line);
    ASSERT_EQ(::kill(server_->pid(), c.signal), 0);
    ASSERT_TRUE(server_->read_until("]: " + c.line + "\n", before + 1)) << server_->output();
    EXPECT_EQ(messages_equal_to(c.line), before + 1) << server_->output();
    EXPECT_FALSE(server_->wait_for_end(100ms).has_value()) << "the signal ended the server";
    EXPECT_TRUE(serves());
  }
  EXPECT_EQ(server_->errors(), "");
  // The lines are info lines of the usual form.
  for (const std::string& line :
       {std::string("Signal SIGHUP ignored"), std::string("Signal SIGUSR1 ignored")}) {
    EXPECT_NE(server_->output().find("]: " + line + "\n"), std::string::npos);
  }
  EXPECT_NE(server_->output().find("[info] "), std::string::npos);
}

TEST_F(SignalsTest, TerminateEndsTheServer) {
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  ASSERT_TRUE(server_->read_until("Signal SIGHUP ignored")) << server_->output();
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  EXPECT_EQ(server_->wait_for_end(5s), SIGTERM);
}

TEST_F(SignalsTest, InterruptEndsTheServer) {
  EXPECT_TRUE(serves());
  ASSERT_EQ(::kill(server_->pid(), SIGINT), 0);
  EXPECT_EQ(server_->wait_for_end(5s), SIGINT);
}

}  // namespace
}  // namespace tolvar
