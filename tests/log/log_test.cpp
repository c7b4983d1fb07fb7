/*
 * Checks the program's log: which levels print, the exact bytes of a line, and what the log
 * statements write to standard output. The first tests call the filter and the formatter directly
 * with fixed values. The statement tests capture standard output around a call and match it
 * against a pattern, because the time varies. The last tests cover lines held back in a KeptLines
 * list while a KeepLogLines scope is alive and written later by write_kept_lines.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

struct LevelCase {
  std::string configured;
  // Whether debug, info, warning and error statements print.
  std::array<bool, 4> prints;
};

TEST(LogLevel, ShouldPrintForEachConfiguredLevel) {
  // The level name matches in any letter case but otherwise exactly. An unknown name, an empty one
  // or one with stray white space prints nothing at all, not even errors; "warn" is such a name.
  const std::vector<LevelCase> cases = {
      {"debug", {true, true, true, true}},     {"DEBUG", {true, true, true, true}},
      {"Debug", {true, true, true, true}},     {"info", {false, true, true, true}},
      {"INFO", {false, true, true, true}},     {"warning", {false, false, true, true}},
      {"WARNING", {false, false, true, true}}, {"error", {false, false, false, true}},
      {"Error", {false, false, false, true}},  {"verbose", {false, false, false, false}},
      {"warn", {false, false, false, false}},  {"", {false, false, false, false}},
      {" info", {false, false, false, false}}, {"info\n", {false, false, false, false}},
  };
  const std::array<Severity, 4> severities = {Severity::debug, Severity::info, Severity::warning,
                                              Severity::error};
  for (const LevelCase& c : cases) {
    for (std::size_t i = 0; i < severities.size(); ++i) {
      // Names both the configured text and the statement's level, as the row alone would not tell
      // which of the four checks failed.
      SCOPED_TRACE("configured \"" + c.configured + "\", statement " +
                   std::string(level_word(severities[i])));
      EXPECT_EQ(should_print(c.configured, severities[i]), c.prints[i]);
    }
  }
}

struct LineCase {
  std::string name;
  Severity severity;
  TimePoint now;
  std::string file;
  unsigned line;
  std::string message;
  std::string expected;
};

TEST(LogFormat, LinesAreExactBytes) {
  const TimePoint leap_day = test::utc_time(2024, 2, 29, 13, 5, 9);
  // The colour reset stands after the message and before the closing line feed, and info lines
  // have neither colour nor reset. The line feed is added even when the message ends in one, so
  // "x\n" ends in two. The NUL row needs explicit lengths, or the strings would end at the NUL: 42
  // bytes of prefix, 3 of message and the line feed make 46.
  const std::vector<LineCase> cases = {
      {"debug is green", Severity::debug, leap_day, "src/config/config.cpp", 42, "hello",
       "\x1b[32m[debug] 2024-02-29 13:05:09 [src/config/config.cpp:42]: hello\x1b[0m\n"},
      {"info has no colour", Severity::info, leap_day, "src/config/config.cpp", 42, "hello",
       "[info] 2024-02-29 13:05:09 [src/config/config.cpp:42]: hello\n"},
      {"warning is yellow", Severity::warning, leap_day, "src/process/listener.cpp", 7, "careful",
       "\x1b[33m[warning] 2024-02-29 13:05:09 [src/process/listener.cpp:7]: careful\x1b[0m\n"},
      {"fraction of a second is cut", Severity::info,
       test::utc_time(1999, 12, 31, 23, 59, 59, 999999999), "src/a.cpp", 1, "x",
       "[info] 1999-12-31 23:59:59 [src/a.cpp:1]: x\n"},
      {"midnight", Severity::info, test::utc_time(2000, 1, 1, 0, 0, 0), "src/a.cpp", 12345, "x",
       "[info] 2000-01-01 00:00:00 [src/a.cpp:12345]: x\n"},
      {"line breaks are kept and the reset follows the message", Severity::debug, leap_day,
       "src/a.cpp", 3, "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       "\x1b[32m[debug] 2024-02-29 13:05:09 [src/a.cpp:3]: GET / HTTP/1.1\r\nHost: a\r\n\r\n"
       "\x1b[0m\n"},
      {"message ending in a line feed", Severity::info, leap_day, "src/a.cpp", 3, "x\n",
       "[info] 2024-02-29 13:05:09 [src/a.cpp:3]: x\n\n"},
      {"empty message", Severity::warning, leap_day, "src/a.cpp", 3, "",
       "\x1b[33m[warning] 2024-02-29 13:05:09 [src/a.cpp:3]: \x1b[0m\n"},
      {"message with a NUL byte", Severity::info, leap_day, "src/a.cpp", 3, std::string("a\0b", 3),
       std::string("[info] 2024-02-29 13:05:09 [src/a.cpp:3]: a\0b\n", 46)},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_log_line(c.severity, c.now, c.file, c.line, c.message), c.expected);
  }
}

// Seconds since the epoch of a "%Y-%m-%d %H:%M:%S" UTC stamp.
std::time_t parse_stamp(const std::string& stamp) {
  std::tm parts{};
  std::istringstream in(stamp);
  in >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
  // timegm reads the parts as UTC, where mktime would apply the local time zone. A stamp that does
  // not parse gives -1, which fails the check against the time taken before.
  return in.fail() ? -1 : timegm(&parts);
}

// The level of this test program is fixed once for the process (another test
// here asks for debug); these tests hold at info and at debug.
TEST(LogStatement, PrintsOneLineWithTheCallersLocationAndTheCurrentTime) {
  ASSERT_TRUE(log_enabled(Severity::info)) << "level " << LOG_LEVEL.get();
  // The stamp has whole seconds, so the bounds are time_t values too and the comparisons allow
  // equality.
  const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  test::StdoutCapture capture;
  // The log_info call must stay on the very next line, since its line number is compared with this
  // one.
  const unsigned line = __LINE__ + 1;
  log_info("probe message");
  const std::string output = capture.stop();
  const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());

  // The groups catch the time stamp, the file and the line number, which are checked one by one
  // below.
  const std::regex pattern(
      R"(\[info\] ([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) \[([^\]]*):([0-9]+)\]: probe message\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(output, match, pattern)) << output;
  EXPECT_EQ(match[2].str(), "tests/log/log_test.cpp");
  EXPECT_EQ(match[3].str(), std::to_string(line));
  const std::time_t stamp = parse_stamp(match[1].str());
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
}

TEST(LogStatement, DebugIsGreenWarningIsYellowAndTheLevelFilters) {
  ASSERT_TRUE(log_enabled(Severity::warning)) << "level " << LOG_LEVEL.get();
  // The level comes from outside the test, so the expected output is worked out from it instead of
  // assumed.
  const bool debug_prints = should_print(LOG_LEVEL.get(), Severity::debug);
  EXPECT_EQ(log_enabled(Severity::debug), debug_prints);
  bool composed = false;
  test::StdoutCapture capture;
  // The message is given as a function, so the flag shows whether the statement ever built its
  // text.
  log_debug([&] {
    composed = true;
    return std::string("green ") + "text";
  });
  log_warning([] { return std::string("yellow ") + "text"; });
  const std::string output = capture.stop();

  EXPECT_EQ(composed, debug_prints) << "a filtered statement must not compose its message";
  const std::string prefix = R"( [0-9-]{10} [0-9:]{8} \[tests/log/log_test\.cpp:[0-9]+\]: )";
  const std::string debug_line = "\x1b\\[32m\\[debug\\]" + prefix + "green text\x1b\\[0m\n";
  const std::string warning_line = "\x1b\\[33m\\[warning\\]" + prefix + "yellow text\x1b\\[0m\n";
  // The pattern must match the entire output. When debug is filtered its part is left out, so a
  // stray debug line would fail the match.
  const std::regex pattern((debug_prints ? debug_line : "") + warning_line);
  EXPECT_TRUE(std::regex_match(output, pattern)) << output;
}

TEST(LogStatement, LineBreaksInAMessagePrintUnchanged) {
  test::StdoutCapture capture;
  // Written as given, unlike text passed through escape_for_log, so one statement can span several
  // lines of output.
  log_info("first\nsecond\r\n\tthird");
  const std::string output = capture.stop();
  const std::regex pattern(
      R"(\[info\] [0-9-]{10} [0-9:]{8} \[tests/log/log_test\.cpp:[0-9]+\]: first\nsecond\r\n\tthird\n)");
  EXPECT_TRUE(std::regex_match(output, pattern)) << output;
}

TEST(LogStatement, ConcurrentStatementsPrintWholeLines) {
  constexpr int lines_per_thread = 300;
  test::StdoutCapture capture;
  const auto write_lines = [](char name) {
    // A long message makes a torn line more likely if the lock were missing.
    const std::string padding(200, name);
    for (int i = 0; i < lines_per_thread; ++i) {
      log_info([&] { return std::string(1, name) + std::to_string(i) + " " + padding; });
    }
  };
  std::thread first(write_lines, 'a');
  std::thread second(write_lines, 'b');
  first.join();
  second.join();
  // Stopped after both joins, so every line of both threads is in the output.
  const std::string output = capture.stop();

  // Has no line end, because getline removes it.
  const std::regex pattern(
      R"(\[info\] [0-9-]{10} [0-9:]{8} \[tests/log/log_test\.cpp:[0-9]+\]: ([ab])([0-9]+) (a{200}|b{200}))");
  std::istringstream lines(output);
  std::string line;
  std::set<std::string> seen;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << "torn line: " << line;
    // The pattern would accept an "a" line with "b" padding, which is what two mixed lines could
    // look like; this ties the padding to its thread.
    EXPECT_EQ(match[3].str().front(), match[1].str().front()) << line;
    // Thread letter and number form the key, such as "a17", which each thread logs once.
    EXPECT_TRUE(seen.insert(match[1].str() + match[2].str()).second) << "printed twice: " << line;
  }
  EXPECT_EQ(count, 2 * lines_per_thread);
  // With no duplicates, 600 different keys mean that no line of either thread was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * lines_per_thread));
  // Ends the test first, as back() on an empty string is undefined.
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n');
}

// One pass over a request: each statement is made at its own line of this
// function, as a handler's statements are, so that a later pass making the
// same statement with the same message is known by its place.
void request_pass(const std::vector<std::string>& messages) {
  for (const std::string& message : messages) {
    // This text has a statement of its own. All other messages share the log_info line below, so
    // there the message has to tell them apart as well as the place.
    if (message == "said once") {
      log_warning("said once");
    } else {
      log_info(message);
    }
  }
}

// A request handled again from its start says each thing once, in the
// order first said, however its passes differ; nothing is written until
// the lines are written.
TEST(KeptLogLines, PassesOfOneRequestSayEachThingOnce) {
  ASSERT_TRUE(log_enabled(Severity::info));
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> passes;
    std::vector<std::string> written;
  };
  // A line of a later pass counts as said when an earlier pass already said it, so "a", "x" and
  // then "a", "y" give a, x, y. Repeats within one pass are counted, not merged: two "a" in each
  // pass stay two, neither one nor four.
  const std::vector<Case> cases = {
      {"one pass", {{"a", "b"}}, {"a", "b"}},
      {"a later pass goes further", {{"a", "b"}, {"a", "b", "c"}}, {"a", "b", "c"}},
      {"three passes", {{"a"}, {"a", "b"}, {"a", "b", "c", "d"}}, {"a", "b", "c", "d"}},
      // A warning one pass said and the next does not say again (it is said
      // once per file version) costs the later pass none of its own lines.
      {"a line only the first pass said",
       {{"a", "said once", "b"}, {"a", "b", "c"}},
       {"a", "said once", "b", "c"}},
      {"the same statement twice in one pass is twice",
       {{"a", "a"}, {"a", "a", "b"}},
       {"a", "a", "b"}},
      {"a later pass says another thing", {{"a", "x"}, {"a", "y"}}, {"a", "x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlives the scopes below and gathers the lines of all passes of the case.
    KeptLines kept;
    test::StdoutCapture capture;
    for (const std::vector<std::string>& pass : c.passes) {
      // A new scope for each pass marks where the request starts again; it ends with the loop
      // body, while the list goes on to the next pass.
      const KeepLogLines keep(kept);
      request_pass(pass);
    }
    EXPECT_EQ(capture.stop(), "") << "kept lines were written early";
    // The first capture has ended, so the writing needs its own.
    test::StdoutCapture written;
    write_kept_lines(kept);
    EXPECT_EQ(test::log_messages(written.stop()), c.written);
    // Writing empties the list, so writing it again would not repeat the lines.
    EXPECT_TRUE(kept.empty());
  }
}

TEST(KeptLogLines, StatementsOutsideAScopeAreWrittenAtOnce) {
  KeptLines kept;
  {
    // Ends with the block, before the next statement is made; the line it caught stays in the
    // list.
    const KeepLogLines keep(kept);
    log_info("kept");
  }
  test::StdoutCapture capture;
  log_info("at once");
  EXPECT_EQ(test::log_messages(capture.stop()), std::vector<std::string>{"at once"});
  // Stops the test if nothing was kept, since front() needs an element.
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept.front().message, "kept");
}

}  // namespace
}  // namespace tolvar
