/*
 * Runs a table of Range header values and body lengths through decide_range and compares the
 * outcome: a slice with its bounds, unsatisfiable, or whole.
 */
#include "http/byte_range.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

using Kind = RangeDecision::Kind;

struct RangeCase {
  std::string range;
  std::uint64_t length;
  Kind kind;
  // Both bounds are inclusive offsets, so bytes=-3 of 10 gives 10 - 3 = 7 to 9. Rows of another
  // kind leave both at 0, and the loop does not compare them.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// A last position past the end, even one too big for 64 bits, is cut to length - 1, and a suffix
// longer than the body starts at 0. A first position at or past the length, a suffix of 0 or an
// empty body is unsatisfiable. Malformed values, reversed bounds and lists give whole instead.
TEST(ByteRange, DecidesOneRange) {
  const RangeCase cases[] = {
      {"bytes=0-3", 10, Kind::slice, 0, 3},
      {"bytes=5-", 10, Kind::slice, 5, 9},
      {"bytes=-3", 10, Kind::slice, 7, 9},
      {"bytes=9-9", 10, Kind::slice, 9, 9},
      {"bytes=2-100", 10, Kind::slice, 2, 9},
      {"bytes=-20", 10, Kind::slice, 0, 9},
      {"bytes=-10", 10, Kind::slice, 0, 9},
      {"bytes=0-99999999999999999999999", 10, Kind::slice, 0, 9},
      {"BYTES=1-2", 10, Kind::slice, 1, 2},
      {"bytes= 1-2 ", 10, Kind::slice, 1, 2},
      {"bytes=10-", 10, Kind::unsatisfiable},
      {"bytes=10-20", 10, Kind::unsatisfiable},
      {"bytes=99999999999999999999999-", 10, Kind::unsatisfiable},
      {"bytes=-0", 10, Kind::unsatisfiable},
      {"bytes=0-", 0, Kind::unsatisfiable},
      {"bytes=-5", 0, Kind::unsatisfiable},
      {"bytes=0-1,3-4", 10, Kind::whole},
      {"bytes=0-1,", 10, Kind::whole},
      {"bytes=5-2", 10, Kind::whole},
      {"bytes=x-", 10, Kind::whole},
      {"bytes=1-x", 10, Kind::whole},
      {"bytes=+1-2", 10, Kind::whole},
      {"bytes=-", 10, Kind::whole},
      {"bytes=", 10, Kind::whole},
      {"bytes 0-1", 10, Kind::whole},
      {"items=0-1", 10, Kind::whole},
      {"", 10, Kind::whole},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE("\"" + c.range + "\" of " + std::to_string(c.length));
    const RangeDecision decision = decide_range(c.range, c.length);
    EXPECT_EQ(decision.kind, c.kind);
    if (c.kind == Kind::slice) {
      EXPECT_EQ(decision.first, c.first);
      EXPECT_EQ(decision.last, c.last);
    }
  }
}

}  // namespace
}  // namespace tolvar
