/*
 * Fixes how a request target becomes a file on disk: the query is cut off, "/" is given the
 * default page, the root is put in front, and the result is checked for existence. The first three
 * tests work on text alone, one function each. The last writes its own tree in a temporary
 * directory and joins root and target with make_document_path before it asks.
 */
#include "server/document_resolution.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::string_literals;

struct QueryCase {
  std::string name;
  std::string target;
  std::string path;
  std::string query;
  // "/p?" and "/page.html" both leave the query empty; this flag alone tells that the first had a
  // mark.
  bool had_query;
};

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
    // The exact target "/" is replaced; "/docs/", "//" and the empty target come back unchanged.
    EXPECT_EQ(apply_default_document(c.target), c.expected);
  }
}

TEST(DocumentResolution, DocumentPath) {
  const struct {
    std::string name;
    std::string root;
    std::string target;
    std::string expected;
  } cases[] = {
      {"root and target", "site", "/a.html", "site/a.html"},
      {"no separator removed", "site/", "/a.html", "site//a.html"},
      {"empty root is the working directory", "", "/a.html", "./a.html"},
      {"target without slash", "site", "x", "sitex"},
      {"absolute root", "/srv/www", "/index.html", "/srv/www/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root and target are joined as plain text, so "site" and "x" give "sitex". An empty root
    // becomes ".", which keeps the path relative.
    EXPECT_EQ(make_document_path(c.root, c.target), c.expected);
  }
}

TEST(DocumentResolution, Existence) {
  const test::TempDir dir;
  dir.write("site/index.html", "abc");
  dir.write("site/docs/readme.txt", "notes");
  // This file has exactly the path that the root and the target "x" join to, so that case must
  // fail although the file exists.
  dir.write("sitex", "sibling");
  const std::string root = (dir.path() / "site").string();
  const struct {
    std::string name;
    std::string method;
    // The s suffix on the NUL case keeps the bytes after the NUL. Without it the target would end
    // at /index.html, which exists.
    std::string target;
    bool expected;
  } cases[] = {
      {"GET of a file", "GET", "/index.html", true},
      {"HEAD of a file", "HEAD", "/index.html", true},
      {"a directory counts", "GET", "/docs/", true},
      {"missing file", "GET", "/missing.html", false},
      {"POST", "POST", "/index.html", false},
      {"GETX", "GETX", "/index.html", false},
      {"lower-case get", "get", "/index.html", false},
      {"target without slash names a sibling", "GET", "x", false},
      {"empty target", "GET", "", false},
      {"NUL cuts nothing", "GET", "/index.html\0.missing"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document_exists(c.method, c.target, make_document_path(root, c.target)), c.expected);
  }
}

}  // namespace
}  // namespace tolvar
