// This test program never hands a command line to the configuration module,
// so CONFIG and LOG_LEVEL are built from an empty one: command-line mode with
// every default.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "config/describe_config.hpp"
#include "log/log.hpp"
#include "support/stdout_capture.hpp"

namespace tolvar {
namespace {

TEST(ProcessConfig, EveryThreadSeesTheOneConfigurationBuiltOnFirstUse) {
  constexpr std::size_t thread_count = 4;
  std::array<const Config*, thread_count> seen{};
  std::array<std::thread, thread_count> threads;
  for (std::size_t i = 0; i < thread_count; ++i) {
    threads[i] = std::thread([&seen, i] { seen[i] = &CONFIG.get(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Config* config : seen) EXPECT_EQ(config, &CONFIG.get());
  EXPECT_EQ(test::describe_config(CONFIG),
            "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,,,"
            "temporary}] ssl=[]");
}

TEST(ProcessConfig, TheDefaultLevelFiltersDebugWithoutComposingIt) {
  EXPECT_EQ(LOG_LEVEL.get(), "info");
  EXPECT_EQ(&LOG_LEVEL.get(), &LOG_LEVEL.get());
  bool composed = false;
  test::StdoutCapture capture;
  log_debug([&] {
    composed = true;
    return std::string("hidden");
  });
  log_debug("hidden too");
  log_info("shown");
  const std::string output = capture.stop();
  EXPECT_FALSE(composed);
  EXPECT_EQ(test::log_messages(output), std::vector<std::string>{"shown"});
}

}  // namespace
}  // namespace tolvar
