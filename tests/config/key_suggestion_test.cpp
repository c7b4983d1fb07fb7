/*
 * Pins the hint offered for a misspelled configuration key, from the distance measure up to the
 * choice built on it. The first table fixes how many byte edits lie between two strings. The
 * second fixes which known key, if one is near enough, is offered, and how ties and differences of
 * case are decided. Rows run under their own trace with non-fatal checks, so a failure names its
 * row and the rows after it still run.
 */
#include "config/key_suggestion.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {
namespace {

TEST(KeySuggestion, EditDistance) {
  struct Case {
    std::string name;
    std::string a;
    std::string b;
    std::size_t expected;
  };
  // A swap has no price of its own: "roto" becomes "root" by replacing its last two bytes, so 2.
  // In UTF-8 the é is the two bytes C3 A9; against "cafe" one is replaced and the other deleted,
  // again 2.
  const std::vector<Case> cases = {
      {"equal", "root", "root", 0},
      {"both empty", "", "", 0},
      {"from empty", "", "ssl", 3},
      {"to empty", "cert", "", 4},
      {"one replaced", "rooT", "root", 1},
      {"one inserted", "authfile", "authfiles", 1},
      {"one deleted", "rot", "root", 1},
      {"swapped neighbours are two edits", "roto", "root", 2},
      {"kitten and sitting", "kitten", "sitting", 3},
      {"case counts", "AUTHFILE", "authfile", 8},
      {"symmetric", "sitting", "kitten", 3},
      {"bytes, not letters", "caf\xc3\xa9", "cafe", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit_distance(c.a, c.b), c.expected);
  }
}

TEST(KeySuggestion, ClosestKnownKey) {
  constexpr std::array<std::string_view, 5> host_keys = {"root", "resources", "redirect_to",
                                                         "redirect_permanent", "authfile"};
  // The order matters to the tie row: "ce" is two edits from "key" and two from "cert", and the
  // first in the array wins.
  constexpr std::array<std::string_view, 2> ssl_keys = {"key", "cert"};
  struct Case {
    std::string name;
    std::string key;
    bool ssl_level;
    std::optional<std::string_view> expected;
  };
  // Two edits are the limit. "KEY" is three from "key" yet matches, being equal apart from case,
  // while "Redirect-To" differs in R, - and T: the hyphen rules out a match by case, and three
  // edits are too many.
  const std::vector<Case> cases = {
      {"another case", "authFile", false, "authfile"},
      {"all upper case", "REDIRECT_PERMANENT", false, "redirect_permanent"},
      {"one letter missing", "rot", false, "root"},
      {"one letter more", "resourcess", false, "resources"},
      {"underscore missing", "redirectto", false, "redirect_to"},
      {"two edits", "redirct_too", false, "redirect_to"},
      {"letters of another case count as edits", "Redirect-To", false, std::nullopt},
      {"three edits are too many", "redir_to", false, std::nullopt},
      {"nothing alike", "document_root", false, std::nullopt},
      {"empty key", "", false, std::nullopt},
      {"case beats distance", "KEY", true, "key"},
      {"the nearer wins", "cart", true, "cert"},
      {"a tie goes to the earlier", "ce", true, "key"},
      {"a long key is not close", std::string(10000, 'k'), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arrays differ in length and so in type, which is why the choice is made between two
    // calls and not between the arrays.
    const std::optional<std::string_view> found =
        c.ssl_level ? closest_known_key(c.key, ssl_keys) : closest_known_key(c.key, host_keys);
    EXPECT_EQ(found, c.expected);
  }
}

}  // namespace
}  // namespace tolvar
