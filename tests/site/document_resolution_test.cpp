/*
 * Checks, one table per function, the steps that lead from a request target to a file name: the
 * query is cut, the path percent-decoded, "/" replaced by the default document and the result
 * joined to the host's root. A last check decides whether method, target and path together may be
 * served. The functions take and return plain values, so each table stands alone.
 */
#include "site/document_resolution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvar {
namespace {

using namespace std::string_literals;

// had_query is needed because "/p?" and "/p" both leave an empty query; only the flag tells them
// apart.
struct QueryCase {
  std::string name;
  std::string target;
  std::string path;
  std::string query;
  bool had_query;
};

// A second question mark ends the query: "/page.html?x=1?y=2" gives "x=1" and the rest is dropped.
TEST(DocumentResolution, CutsTheQuery) {
  const QueryCase cases[] = {
      {"no query", "/page.html", "/page.html", "", false},
      {"query", "/page.html?x=1", "/page.html", "x=1", true},
      {"root with query", "/?a=1", "/", "a=1", true},
      {"second piece only", "/page.html?x=1?y=2", "/page.html", "x=1", true},
      {"empty query", "/p?", "/p", "", true},
      {"only a mark", "?", "", "", true},
      {"empty target", "", "", "", false},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TargetParts parts = cut_query(c.target);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
    EXPECT_EQ(parts.had_query, c.had_query);
  }
}

// One bad escape voids the whole path. Decoding makes a single pass: in "/%2541" the %25 becomes
// "%" and the "41" after it stays text. The s suffix keeps the expected string from ending at its
// NUL.
TEST(DocumentResolution, PercentDecoding) {
  const struct {
    std::string name;
    std::string path;
    std::optional<std::string> decoded;
  } cases[] = {
      {"nothing to decode", "/a/b.html", "/a/b.html"},
      {"space", "/my%20file.html", "/my file.html"},
      {"upper and lower hex", "/%C3%a9", "/\xc3\xa9"},
      {"plus stays", "/a+b", "/a+b"},
      {"percent itself", "/100%25", "/100%"},
      {"NUL kept", "/a%00b", "/a\0b"s},
      {"decoded once only", "/%2541", "/%41"},
      {"not hex", "/%zz", std::nullopt},
      {"one digit", "/a%4", std::nullopt},
      {"half hex", "/a%4g", std::nullopt},
      {"percent at the end", "/a%", std::nullopt},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_decode(c.path), c.decoded);
  }
}

// Only the exact target "/" is replaced; other folders come back unchanged.
TEST(DocumentResolution, DefaultDocument) {
  const struct {
    std::string name;
    std::string target;
    std::string expected;
  } cases[] = {
      {"root", "/", "/index.html"},        {"folder kept", "/docs/", "/docs/"},
      {"double slash kept", "//", "//"},   {"empty kept", "", ""},
      {"file kept", "/a.html", "/a.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_default_document(c.target), c.expected);
  }
}

// Root and target are joined with no slash added or removed. An empty root must give an empty
// path, since plain joining would yield "/a.html" at the top of the file system.
TEST(DocumentResolution, DocumentPath) {
  const struct {
    std::string name;
    std::string root;
    std::string target;
    std::string expected;
  } cases[] = {
      {"root and target", "site", "/a.html", "site/a.html"},
      {"no separator removed", "site/", "/a.html", "site//a.html"},
      {"empty root names no document", "", "/a.html", ""},
      {"empty root and the default document", "", "/index.html", ""},
      {"target without slash", "site", "x", "sitex"},
      {"absolute root", "/srv/www", "/index.html", "/srv/www/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_document_path(c.root, c.target), c.expected);
  }
}

// Methods match exactly, including case. A NUL is refused because C file calls stop at it and
// would open "site/index.html" for a longer name.
TEST(DocumentResolution, MayServeDocument) {
  const struct {
    std::string name;
    std::string method;
    std::string target;
    std::string path;
    bool expected;
  } cases[] = {
      {"GET", "GET", "/index.html", "site/index.html", true},
      {"HEAD", "HEAD", "/index.html", "site/index.html", true},
      {"folder", "GET", "/docs/", "site/docs/", true},
      {"POST", "POST", "/index.html", "site/index.html", false},
      {"GETX", "GETX", "/index.html", "site/index.html", false},
      {"lower-case get", "get", "/index.html", "site/index.html", false},
      {"empty method", "", "/index.html", "site/index.html", false},
      {"target without slash names a sibling of the root", "GET", "x", "sitex", false},
      {"empty target", "GET", "", "site", false},
      {"NUL in the target", "GET", "/index.html\0.x"s, "site/index.html\0.x"s, false},
      {"NUL in the root", "GET", "/index.html", "si\0te/index.html"s, false},
      {"no path: the host has no root", "GET", "/index.html", "", false},
      {"no path for HEAD either", "HEAD", "/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may_serve_document(c.method, c.target, c.path), c.expected);
  }
}

}  // namespace
}  // namespace tolvar
