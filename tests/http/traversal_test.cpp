/*
 * Runs request targets through intrusion_try_detected, which works on the raw text: two adjacent
 * dots anywhere, or two separate double slashes, make it report true.
 */
#include "http/traversal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar {
namespace {

TEST(Traversal, Targets) {
  struct Case {
    std::string name;
    std::string target;
    bool expected;
  };
  // Pairs of slashes are counted without overlap: "///" holds one pair and passes, "////" holds
  // two and is reported. The query counts too, and percent escapes are not decoded, so "/%2e%2e/"
  // passes.
  const std::vector<Case> cases = {
      {"plain", "/index.html", false},
      {"root", "/", false},
      {"empty", "", false},
      {"single_dot_segments", "/./a/./b.html", false},
      {"dot_files", "/.well-known/.hidden", false},
      {"parent", "/../other.txt", true},
      {"parent_at_end", "/docs/..", true},
      {"three_dots", "/...", true},
      {"two_dots_in_name", "/a..b.html", true},
      {"two_dots_in_query", "/a.html?next=..", true},
      {"one_double_slash", "/a//b.html", false},
      {"triple_slash_counts_once", "///", false},
      {"quadruple_slash_counts_twice", "////", true},
      {"two_double_slashes", "//a//b", true},
      {"double_slash_in_query", "/a.html?u=http://x", false},
      {"two_urls_in_query", "/r?a=http://x&b=http://y", true},
      {"percent_encoded_dots", "/%2e%2e/etc/passwd", false},
      {"percent_encoded_upper", "/%2E%2E%2F", false},
      {"percent_encoded_slashes", "/%2f%2f/%2F%2F", false},
      {"backslashes", "/..\\", true},
      {"nul_after_dots", std::string("/.\0.", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intrusion_try_detected(c.target), c.expected);
  }
}

}  // namespace
}  // namespace tolvar
