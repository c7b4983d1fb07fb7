// The helper that runs a program for the end-to-end tests.
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// The doubled backslashes leave the escapes for the shell's printf to expand, so a real NUL byte
// travels through the stderr pipe.
TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  const test::ProcessResult result =
      test::run_process("/bin/sh", {"-c", "printf 'out\\n'; printf 'err\\0x' >&2; exit 3"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.out, "out\n");
  // The explicit length 5 keeps the NUL and the x after it; built from the bare literal, the
  // string would end at "err".
  EXPECT_EQ(result.err, std::string("err\0x", 5));
}

// The directory holds only here.txt, so ls prints exactly one name; cat adds no newline, so the
// echoed variables follow the input on the same line.
TEST(RunProcess, PassesInputEnvironmentAndWorkingDirectory) {
  const test::TempDir dir;
  dir.write("here.txt", "");
  test::RunOptions options;
  options.input = "from stdin";
  options.environment = {"TOLVAR_PROCESS_TEST=set", "HOME=/nowhere"};
  options.working_directory = dir.path().string();
  const test::ProcessResult result = test::run_process(
      "/bin/sh", {"-c", "cat; echo \" $TOLVAR_PROCESS_TEST $HOME\"; ls"}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "from stdin set /nowhere\nhere.txt\n");
}

// A process ended by a signal has no exit status, hence -1 beside SIGKILL.
TEST(RunProcess, KillsAProcessThatOutlivesItsTimeout) {
  test::RunOptions options;
  options.timeout = 200ms;
  const test::ProcessResult result = test::run_process("/bin/sleep", {"30"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_status, -1);
  EXPECT_EQ(result.signal, SIGKILL);
}

// A failed start surfaces as an exception, not as a result with some exit status.
TEST(RunProcess, AProgramThatCannotStartThrows) {
  EXPECT_THROW(test::run_process("/nonexistent/program", {}), std::runtime_error);
}

}  // namespace
}  // namespace tolvar
