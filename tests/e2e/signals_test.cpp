/*
 * Sends signals to a running server and checks what it logs, whether it goes on serving and how it
 * ends: 0 is expected for a graceful stop, the signal's number when the signal itself ends the
 * process. Tests that count log lines first wait for the awaited line with read_until. Where a
 * loop tries two signals, the first server has ended, so SetUp is called again for a new one.
 */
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
  // Also called from test bodies: port, host and process are then replaced, while files written to
  // the directory earlier stay and are served by the new server.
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

  // Compares whole messages without their log prefix, so a longer line that contains the text is
  // not counted.
  std::size_t messages_equal_to(const std::string& message) {
    const std::vector<std::string> messages = test::log_messages(server_->output());
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::unique_ptr<test::HeldOutputProcess> server_;
};

// SIGUSR1 is logged and otherwise ignored: the server runs on and answers.
TEST_F(SignalsTest, UserSignalOneIsLoggedAndIgnored) {
  const std::string line = "Signal SIGUSR1 ignored";
  // The second round shows that the first signal did not restore the default action, which would
  // end the process.
  for (std::size_t round = 0; round < 2; ++round) {
    const std::size_t before = messages_equal_to(line);
    ASSERT_EQ(::kill(server_->pid(), SIGUSR1), 0);
    ASSERT_TRUE(server_->read_until("]: " + line + "\n", before + 1)) << server_->output();
    EXPECT_EQ(messages_equal_to(line), before + 1) << server_->output();
    EXPECT_FALSE(server_->wait_for_end(100ms).has_value()) << "the signal ended the server";
    EXPECT_TRUE(serves());
  }
  EXPECT_EQ(server_->errors(), "");
  EXPECT_NE(server_->output().find("[info] "), std::string::npos);
}

// With nothing in progress, SIGTERM and SIGQUIT stop the server at once,
// as a normal exit that says so.
TEST_F(SignalsTest, TerminateAndQuitStopGracefully) {
  for (const int signal : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(signal);
    if (signal != SIGTERM) SetUp();
    EXPECT_TRUE(serves());
    ASSERT_EQ(::kill(server_->pid(), signal), 0);
    EXPECT_EQ(server_->wait_for_end(10s), 0);
    ASSERT_TRUE(server_->read_until("]: Stopped\n")) << server_->output();
    // The request made by serves() is finished by now, hence 0.
    EXPECT_EQ(messages_equal_to("Stopping: 0 connections in progress"), 1U) << server_->output();
    EXPECT_EQ(server_->output().find("Drain time over"), std::string::npos);
    EXPECT_FALSE(test::port_accepts(port_));
  }
}

// While a stop waits for an answer in progress, a second SIGTERM or a
// SIGINT ends the server at once.
TEST_F(SignalsTest, ASecondTerminateOrAnInterruptEndsAStopAtOnce) {
  // Far more than the small receive window takes, so the answer stays in progress while the client
  // does not read on.
  dir_.write("www/large.bin", std::string(16 * 1024 * 1024, 'x'));
  for (const int second : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(second);
    if (second != SIGTERM) SetUp();
    const Socket stalled = test::connect_with_small_window(port_);
    ASSERT_TRUE(test::send_all(stalled, "GET /large.bin HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
    // Bytes received prove that the answer has begun; a signal sent sooner might find no
    // connection in progress.
    ASSERT_GT(test::read_bytes(stalled, 100, 5s).bytes.size(), 0U);
    ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
    ASSERT_TRUE(server_->read_until("Stopping: 1 connections in progress")) << server_->output();
    EXPECT_FALSE(server_->wait_for_end(200ms).has_value()) << "the stop did not wait";
    ASSERT_EQ(::kill(server_->pid(), second), 0);
    // The signal's number, not 0, tells this end from a stop that ran to completion.
    EXPECT_EQ(server_->wait_for_end(5s), second);
  }
}

TEST_F(SignalsTest, InterruptEndsTheServer) {
  EXPECT_TRUE(serves());
  ASSERT_EQ(::kill(server_->pid(), SIGINT), 0);
  // Even with nothing in progress, SIGINT is not turned into a normal exit as SIGTERM is.
  EXPECT_EQ(server_->wait_for_end(5s), SIGINT);
}

}  // namespace
}  // namespace tolvar
