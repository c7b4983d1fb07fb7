#include "site/redirect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

TEST(Redirect, KeepPathLocations) {
  struct Case {
    std::string name;
    std::string redirect_to;
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"path and query appended", "https://example.org", "/a?b=c", "https://example.org/a?b=c"},
      {"one slash between", "https://example.org/", "/a", "https://example.org/a"},
      {"a target that is no path is dropped", "https://example.org/", "*", "https://example.org/"},
      {"leading slashes of the target collapse", "https://example.org", "//a//b",
       "https://example.org/a//b"},
      // A location "//evil.example/x" would name another host.
      {"a local target never yields two leading slashes", "/", "//evil.example/x",
       "/evil.example/x"},
      {"nor does a run of them", "/", "////evil.example", "/evil.example"},
      {"the root alone", "/", "/", "/"},
      {"the root with doubled slashes", "/", "//", "/"},
      // Browsers read "/\" at the start of a location as "//".
      {"a backslash is escaped", "/", "/\\evil.example/x", "/%5Cevil.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_path_location(c.redirect_to, c.target), c.expected);
  }
}

TEST(Redirect, LocationSafeTargets) {
  struct Case {
    std::string name;
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"printable bytes kept", "/a/b?c=d&e=%2F", "/a/b?c=d&e=%2F"},
      {"space, controls, DEL and high bytes escaped", "/a b\x01\x7f\xc3\xa9", "/a%20b%01%7F%C3%A9"},
      {"backslash escaped", "/\\x\\", "/%5Cx%5C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(location_safe(c.target), c.expected);
  }
}

}  // namespace
}  // namespace tolvar
