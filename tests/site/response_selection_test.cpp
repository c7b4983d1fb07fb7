/*
 * Checks how a status code or a document path turns into a body, and how that body turns into a
 * response head. Pages are written to a temporary directory or left out, loaded through the
 * DocumentSource that source() builds, and compared by status, text and name. The last test hands
 * loaded status pages on to make_response to see that request conditions leave them alone.
 */
#include "site/response_selection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "handler_fixture.hpp"
#include "http1/head_writer.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using test::fixed_now;

// Documents from the real file system under the fixed clock, with a cache of
// this test's own.
DocumentSource source() {
  // Static, so entries stay from one call to the next and are shared by the tests in this process.
  static EtagCache etags(16);
  return {system_file_system(), etags, fixed_now()};
}

TEST(ResponseSelection, StatusPages) {
  const test::TempDir dir;
  test::set_mtime(dir.write("res/404.html", "custom 404 page"), test::file_seconds,
                  test::file_nanos);
  dir.write("empty/readme.txt", "");
  const std::string res = (dir.path() / "res").string();
  const std::string empty = (dir.path() / "empty").string();
  // The name tells where a page came from: a page read from the folder has its full path, a
  // built-in one a bare name such as 401.html.
  const struct {
    std::string name;
    std::uint16_t status;
    std::string resources;
    std::string content;
    std::string hash;
    std::string page_name;
  } cases[] = {
      {"own page", 404, res, "custom 404 page", std::string(test::sha_custom_404),
       res + "/404.html"},
      {"own folder lacks the page", 401, res, "401 Unauthorized - Tolvar 2", "", "401.html"},
      {"folder without pages", 400, empty, "400 Bad Request - Tolvar 2", "", "400.html"},
      {"no resources", 404, "", "404 Not Found - Tolvar 2", "", "404.html"},
      {"missing folder", 404, (dir.path() / "nope").string(), "404 Not Found - Tolvar 2", "",
       "404.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SelectedBody selected = load_status_page(c.status, c.resources, source());
    EXPECT_EQ(selected.status, c.status);
    EXPECT_EQ(test::body_text(selected.record.content), c.content);
    EXPECT_EQ(selected.record.hash, c.hash);
    EXPECT_EQ(selected.name, c.page_name);
  }
}

TEST(ResponseSelection, UnloadableDocumentBecomes404) {
  const test::TempDir dir;
  dir.write("site/docs/readme.txt", "notes");
  // The trailing slash names a directory, which cannot be loaded as a document, so the 200 asked
  // for becomes 404.
  const SelectedBody selected =
      select_body(200, (dir.path() / "site/docs/").string(), "", source());
  EXPECT_EQ(selected.status, 404);
  EXPECT_EQ(test::body_text(selected.record.content), "404 Not Found - Tolvar 2");
  EXPECT_EQ(selected.name, "404.html");
}

TEST(ResponseSelection, StatusPagesAreNeverNotModified) {
  // Carries both a tag and a date condition, so that either would show as a 304 if it were applied
  // to a status page.
  const ResponseRequest conditional{"\"\"", "Fri, 01 Jan 2027 00:00:00 GMT", false};
  const struct {
    std::uint16_t status;
    std::string status_line;
  } cases[] = {{400, "HTTP/1.1 400 Bad Request"},
               {401, "HTTP/1.1 401 Unauthorized"},
               {404, "HTTP/1.1 404 Not Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Response response =
        make_response(load_status_page(c.status, "", source()), conditional, fixed_now());
    EXPECT_EQ(test::status_line_of(test::head_of(response)), c.status_line);
    EXPECT_NE(body_size(response.body), 0U);
  }
}

}  // namespace
}  // namespace tolvar
