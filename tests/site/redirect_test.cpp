/*
 * Checks the string functions that build a redirect's Location. redirect_host_name reduces a Host
 * value to a bare lower-case name or to nothing, with_host_name puts a name into a configured
 * address, and keep_path_location and location_safe carry over the request target. The tests call
 * each function by itself with literal strings, share no state and may run in any order.
 */
#include "site/redirect.hpp"

#include <gtest/gtest.h>

#include <optional>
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
  // Address and target are joined with one slash, whichever side brings it: with "/" as the
  // address, "////evil.example" ends as "/evil.example". Doubled slashes further in are kept, as
  // in "/a//b".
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

// Only a plain host name may fill "{host}": anything else could make the
// Location name another place.
TEST(Redirect, HostNamesForThePlaceholder) {
  // A DNS label holds at most 63 bytes, so this label is accepted with ".org" behind it, while one
  // more "a" makes 64 and is refused.
  const std::string label63(63, 'a');
  const struct {
    std::string host;
    std::optional<std::string> name;
  } cases[] = {
      {"www.example.org", "www.example.org"},
      {"www.example.org:8080", "www.example.org"},
      {"WWW.Example.ORG", "www.example.org"},
      {"example.org.", "example.org"},
      {"localhost", "localhost"},
      {"192.0.2.7:80", "192.0.2.7"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"[::FFFF:192.0.2.7]", "[::ffff:192.0.2.7]"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {label63 + ".org", label63 + ".org"},
      {"", std::nullopt},
      {":8080", std::nullopt},
      {"a.org:80x", std::nullopt},
      {"a.org/x@b.org", std::nullopt},
      {"a.org@b.org", std::nullopt},
      {"a.org\\b", std::nullopt},
      {"a..org", std::nullopt},
      {".a.org", std::nullopt},
      {"-a.org", std::nullopt},
      {"a-.org", std::nullopt},
      {"a_b.org", std::nullopt},
      {"a b.org", std::nullopt},
      {"b\xc3\xbc"
       "cher.example",
       std::nullopt},
      {label63 + "a.org", std::nullopt},
      {std::string(254, 'a'), std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"[example.org]", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make the empty host visible in a failure.
    SCOPED_TRACE("\"" + c.host + "\"");
    EXPECT_EQ(redirect_host_name(c.host), c.name);
  }
}

TEST(Redirect, EveryPlaceholderIsFilled) {
  EXPECT_EQ(with_host_name("https://{host}/", "a.org"), "https://a.org/");
  EXPECT_EQ(with_host_name("https://{host}/{host}", "a.org"), "https://a.org/a.org");
  EXPECT_EQ(with_host_name("https://b.org/", "a.org"), "https://b.org/");
  // Without its closing brace the text is no placeholder and stays as it is.
  EXPECT_EQ(with_host_name("{host", "a.org"), "{host");
}

TEST(Redirect, LocationSafeTargets) {
  struct Case {
    std::string name;
    std::string target;
    std::string expected;
  };
  // A "%" already in the target stays, so "%2F" does not become "%252F"; new escapes use
  // upper-case digits.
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
