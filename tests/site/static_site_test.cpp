// Hosts that serve a generated site: index pages, a fallback document,
// header rules, precompressed siblings and redirects that keep the path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handler_fixture.hpp"
#include "site/request_handler.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// The initialiser matters more than the value: at namespace scope it runs before main starts the
// tests, so the log level is already set when the first request is handled.
const bool debug_logging = test::use_debug_log_level();

// SHA-256 of the fixture contents below, computed with sha256sum.
constexpr std::string_view sha_plain_js =
    "818219dbba8b4e95ffeb6eed76e75206579b4883ee132ac6e735a2edeb60b152";
constexpr std::string_view sha_gz_js =
    "2d3233d0997a382349afe30af7b155652857a3c2ced43b178f1aa637e5193458";
constexpr std::string_view sha_br_js =
    "23adbf9c371528d7ede154d036d652beaff05bf4979cfb4a7d83a339f392c259";
constexpr std::string_view sha_about =
    "5360cfbbf0780c3470db53d7f4e8773486a6bef6f9029955f4b94e199693cdcd";

// The fixture tree of HandlerTest plus a small generated site:
//   site/about/index.html, site/about/team/index.html, site/empty-dir/x.txt,
//   site/app.js with app.js.gz and app.js.br, site/style.css with a .gz,
//   site/raw.txt with a .gz that is no gzip, site/odd.txt with a .br that is
//   a directory.
// and hosts that use one feature each (see the constructor).
class StaticSiteTest : public test::HandlerTest {
 protected:
  // Writes the files first, then registers one host per feature under a "name:port" key. Tests
  // pick a host through the Host field of the request, so a new feature is best given a host of
  // its own: changing an existing one shifts the answers that other cases expect. Later hosts
  // often start as copies of earlier ones and inherit their settings up to the point of the copy.
  StaticSiteTest() {
    for (const auto& [name, content] : std::initializer_list<std::pair<std::string, std::string>>{
             {"site/about/index.html", "about page"},
             {"site/about/team/index.html", "team page"},
             {"site/empty-dir/x.txt", "x"},
             {"site/app.js", "plain js"},
             {"site/app.js.gz", "gz js"},
             {"site/app.js.br", "br js"},
             {"site/style.css", "body{}"},
             {"site/style.css.gz", "gz css"},
             {"site/raw.txt", "plain txt"},
             {"site/raw.txt.gz", "not gzip"},
             {"site/odd.txt", "plain txt"},
             {"site/odd.txt.br/inside", "x"},
         }) {
      // One modification time for the whole tree makes Last-Modified predictable;
      // EncodedAnswerByteForByte spells it out. It also means that a document and its compressed
      // siblings share their date and can be told apart only by their tags. Writing
      // site/odd.txt.br/inside is what makes site/odd.txt.br a directory.
      test::set_mtime(dir.write(name, content), test::file_seconds, test::file_nanos);
    }
    HostConfig pages = root("site");
    pages.index_pages = true;
    add("pages:80", pages);

    HostConfig spa = root("site");
    spa.fallback = "/index.html";
    add("spa:80", spa);
    // Copied from spa and then given another fallback. "/about/" names a directory, so it yields a
    // document only because index_pages is on as well: it resolves to site/about/index.html.
    HostConfig spa_pages = spa;
    spa_pages.index_pages = true;
    spa_pages.fallback = "/about/";
    add("spa-pages:80", spa_pages);
    HostConfig lost = root("site");
    // No such file is written, so both the requested document and its replacement are missing, and
    // the answer has to be 404.
    lost.fallback = "/gone.html";
    add("lost:80", lost);
    HostConfig spa_secure = spa;
    spa_secure.authfile = auth_file;
    add("spa-secure:80", spa_secure);

    HostConfig rules = root("site");
    // Order is part of the meaning, since the first matching rule supplies all the fields.
    // "/style.css" matches both "*.css" and "*" and gets only the first one's Cache-Control. The
    // catch-all has to stay last, or it would hide the rules after it.
    rules.headers = {
        {"*.css", {{"Cache-Control", "max-age=31536000, immutable"}}},
        {"/about/*", {{"X-Section", "about"}, {"X-Frame-Options", "DENY"}}},
        {"*", {{"Cache-Control", "no-cache"}}},
    };
    rules.index_pages = true;
    add("rules:80", rules);

    HostConfig spa_assets = spa;
    spa_assets.fallback_except = {"/assets/*", "/favicon.ico", "*.map"};
    add("spa-assets:80", spa_assets);

    // Rules whose fields reach every answer: a host's own, and with the
    // shared rules of the whole configuration (set per test).
    HostConfig always = root("site");
    // The trailing true marks a rule as reaching status pages, redirects and 416 answers too;
    // without it a rule stays on documents. The "*.css" rule is left unmarked on purpose of the
    // tests: it matches before "*" and so keeps the marked rule from applying to a missing style
    // sheet.
    always.headers = {
        {"*.css", {{"Cache-Control", "max-age=31536000, immutable"}}},
        {"/secret/*", {{"X-Section", "secret"}}, true},
        {"*", {{"X-Frame-Options", "DENY"}}, true},
    };
    always.authfile = auth_file;
    add("always:80", always);
    // Has no document root, only a target, so its answers are redirects. Without
    // redirect_permanent the status is 302.
    HostConfig always_redirect;
    always_redirect.redirect_to = "https://example.org/";
    always_redirect.headers = {{"*", {{"X-Frame-Options", "DENY"}}, true}};
    add("always-redirect:80", always_redirect);
    add("plain:80", root("site"));

    HostConfig pre = root("site");
    // The rule below is written for "*.js", while the file sent may be app.js.br. It still
    // applies, because rules are matched on the requested document's path and not on the
    // sibling's.
    pre.precompressed = true;
    pre.headers = {{"*.js", {{"Cache-Control", "max-age=60"}}}};
    add("pre:80", pre);

    HostConfig keep;
    // The target ends in a slash and the request path begins with one; the join must leave a
    // single slash. Being permanent, this host answers 301, while the two after it answer 302.
    keep.redirect_to = "https://example.org/";
    keep.redirect_keep_path = true;
    keep.redirect_permanent = true;
    add("keep:80", keep);
    HostConfig keep_base;
    // The target has a path but no slash at its end, the case where the join depends on the
    // request path's own slash.
    keep_base.redirect_to = "https://example.org/base";
    keep_base.redirect_keep_path = true;
    add("keep-base:80", keep_base);
    HostConfig keep_local;
    // A target without scheme or host. The joined Location then begins with bytes from the
    // request, which is why leading slashes and backslashes need care here.
    keep_local.redirect_to = "/";
    keep_local.redirect_keep_path = true;
    add("keep-local:80", keep_local);
    // The first host of port 8081 answers every name on it.
    HostConfig to_https;
    // The placeholder is filled from the request's Host field, in lower case and without the port.
    // The name "any" is never requested by the tests; the host answers because it is the first one
    // on its port.
    to_https.redirect_to = "https://{host}/";
    to_https.redirect_keep_path = true;
    to_https.redirect_permanent = true;
    add("any:8081", to_https);
  }

  // What an answer must show: its status line, fields by name (nullopt: the
  // field must be absent) and its body.
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;
    std::string body;
  };

  // Sends each request through the handler and compares status line, listed fields and body.
  // Fields that a case does not list go unchecked, so an empty list says nothing about the head.
  // The checks are EXPECT, not ASSERT, so one failing case does not hide those after it, and the
  // trace names the case at fault.
  void expect_answers(const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Response response = handle(c.request);
      const std::string head = test::head_of(response);
      EXPECT_EQ(test::status_line_of(head), c.status_line);
      for (const auto& [name, value] : c.fields) {
        // Compares optionals: a nullopt in the case matches only a field that is absent, while a
        // present field with an empty value would fail.
        EXPECT_EQ(test::header_value(head, name), value) << name;
      }
      EXPECT_EQ(test::body_text(response.body), c.body);
    }
  }
};

// Builds a strong entity tag, without a W/ prefix. The same form serves as expected ETag and as
// value of If-None-Match.
std::string quoted(std::string_view hash) {
  return "\"" + std::string(hash) + "\"";
}

// The decoded path finds the directory, but the Location is built from the target as sent.
// "/%61bout/team" finds site/about/team, since %61 is "a", and redirects to "/%61bout/team/". The
// slash goes in before the query, so "/about?lang=en&x=1" becomes "/about/?lang=en&x=1". The
// "main" cases show the same directory on a host without index pages, where both spellings are
// 404.
TEST_F(StaticSiteTest, IndexPages) {
  expect_answers({
      {"a directory with its slash answers its index.html",
       get("/about/", "pages"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html"}, {"ETag", quoted(sha_about)}},
       "about page"},
      {"at any depth", get("/about/team/", "pages"), "HTTP/1.1 200 OK", {}, "team page"},
      {"percent-encoded names the same directory",
       get("/%61bout/", "pages"),
       "HTTP/1.1 200 OK",
       {},
       "about page"},
      {"without the slash: 301 to the slash, query kept",
       get("/about?lang=en&x=1", "pages"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/about/?lang=en&x=1"}, {"Content-Length", std::nullopt}},
       ""},
      {"the Location keeps the target as sent",
       get("/%61bout/team", "pages"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/%61bout/team/"}},
       ""},
      // "//about/" would name the host "about".
      {"leading slashes collapse to one in the Location",
       get("//about", "pages"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/about/"}},
       ""},
      {"three of them, with a query",
       get("///about/team?x=1", "pages"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/about/team/?x=1"}},
       ""},
      {"an escaped slash stays escaped",
       get("/%2Fabout", "pages"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/%2Fabout/"}},
       ""},
      {"HEAD is redirected too",
       "HEAD /about HTTP/1.1\r\nHost: pages\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/about/"}},
       ""},
      {"a directory without index.html is 404",
       get("/empty-dir/", "pages"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"a file is never redirected", get("/notes.txt", "pages"), "HTTP/1.1 200 OK", {}, "notes"},
      {"a file with a slash is 404",
       get("/notes.txt/", "pages"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"a missing path is 404, not a redirect",
       get("/nowhere", "pages"),
       "HTTP/1.1 404 Not Found",
       {{"Location", std::nullopt}},
       "404 Not Found - Tolvar 2"},
      {"the root still answers index.html", get("/", "pages"), "HTTP/1.1 200 OK", {}, "abc"},
      {"a traversal is 400 first",
       get("/about/../", "pages"),
       "HTTP/1.1 400 Bad Request",
       {},
       "400 Bad Request - Tolvar 2"},
      {"off: a directory with its slash is 404",
       get("/about/", "main"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"off: a directory without its slash is 404",
       get("/about", "main"),
       "HTTP/1.1 404 Not Found",
       {{"Location", std::nullopt}},
       "404 Not Found - Tolvar 2"},
  });
}

// The fallback comes last, after the checks that can refuse or redirect a request: a bad path
// gives 400, missing credentials 401 and a directory without its slash 301. Once chosen, the
// fallback is handled like a requested document, with its own tag, conditions and ranges. Its body
// "abc" has 3 bytes, so "bytes=1-" gives bytes 1-2/3, the text "bc".
TEST_F(StaticSiteTest, FallbackDocument) {
  // On spa, "/about/" gets the fallback although the directory exists, because index_pages is off
  // there; spa-pages has it on and redirects "/about/team" instead.
  expect_answers({
      {"a missing document answers the fallback with 200",
       get("/app/route/42", "spa"),
       "HTTP/1.1 200 OK",
       {{"ETag", quoted(test::sha_abc)}, {"Content-Type", "text/html"}},
       "abc"},
      {"an existing document is itself", get("/notes.txt", "spa"), "HTTP/1.1 200 OK", {}, "notes"},
      {"a directory counts as missing", get("/about/", "spa"), "HTTP/1.1 200 OK", {}, "abc"},
      {"HEAD gets the head of the fallback",
       "HEAD /app/route HTTP/1.1\r\nHost: spa\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Content-Length", "3"}},
       ""},
      {"the fallback is conditional like any document",
       get("/app/route", "spa", "If-None-Match: " + quoted(test::sha_abc) + "\r\n"),
       "HTTP/1.1 304 Not Modified",
       {},
       ""},
      {"a range applies to the fallback",
       get("/app/route", "spa", "Range: bytes=1-\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Range", "bytes 1-2/3"}},
       "bc"},
      {"other methods are not answered with it",
       "POST /app HTTP/1.1\r\nHost: spa\r\n\r\n",
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"a traversal is 400, never the fallback",
       get("/app/../../x", "spa"),
       "HTTP/1.1 400 Bad Request",
       {},
       "400 Bad Request - Tolvar 2"},
      {"a malformed escape is 400, never the fallback",
       get("/app/%zz", "spa"),
       "HTTP/1.1 400 Bad Request",
       {},
       "400 Bad Request - Tolvar 2"},
      {"unauthorized is 401, never the fallback",
       get("/app/route", "spa-secure"),
       "HTTP/1.1 401 Unauthorized",
       {},
       "401 Unauthorized - Tolvar 2"},
      {"authorized gets the fallback",
       get("/app/route", "spa-secure", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"),
       "HTTP/1.1 200 OK",
       {},
       "abc"},
      {"the fallback is resolved like a target: its index page",
       get("/app/x", "spa-pages"),
       "HTTP/1.1 200 OK",
       {},
       "about page"},
      {"index pages still redirect before falling back",
       get("/about/team", "spa-pages"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/about/team/"}},
       ""},
      {"a fallback that does not exist is 404",
       get("/app/route", "lost"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
  });
}

TEST_F(StaticSiteTest, HeaderRules) {
  // The tag of site/index.html, whose content is "abc"; sending it back to "/" brings about the
  // 304.
  const std::string tag_abc = quoted(test::sha_abc);
  expect_answers({
      {"a pattern on the extension matches at any depth",
       get("/style.css", "rules"),
       "HTTP/1.1 200 OK",
       {{"Cache-Control", "max-age=31536000, immutable"}, {"X-Section", std::nullopt}},
       "body{}"},
      {"the first matching rule wins, with all its fields",
       get("/about/team/", "rules"),
       "HTTP/1.1 200 OK",
       {{"X-Section", "about"}, {"X-Frame-Options", "DENY"}, {"Cache-Control", std::nullopt}},
       "team page"},
      {"the index page's path is matched",
       get("/", "rules"),
       "HTTP/1.1 200 OK",
       {{"Cache-Control", "no-cache"}},
       "abc"},
      {"304 answers carry them",
       get("/", "rules", "If-None-Match: " + tag_abc + "\r\n"),
       "HTTP/1.1 304 Not Modified",
       {{"Cache-Control", "no-cache"}},
       ""},
      {"206 answers carry them",
       get("/digits.txt", "rules", "Range: bytes=0-1\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Cache-Control", "no-cache"}},
       "01"},
      {"416 answers do not",
       get("/digits.txt", "rules", "Range: bytes=50-\r\n"),
       "HTTP/1.1 416 Range Not Satisfiable",
       {{"Cache-Control", std::nullopt}},
       ""},
      {"status pages do not",
       get("/missing.css", "rules"),
       "HTTP/1.1 404 Not Found",
       {{"Cache-Control", std::nullopt}},
       "404 Not Found - Tolvar 2"},
      {"redirects do not",
       get("/about", "rules"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Cache-Control", std::nullopt}},
       ""},
  });
}

// An excepted path that finds no document gets a plain 404, so a missing script or icon is not
// answered with an HTML page and status 200. Patterns see the decoded path: "/%61ssets/app.js" is
// compared as "/assets/app.js". A star also matches slashes, which lets "*.map" cover
// "/js/deep/app.js.map".
TEST_F(StaticSiteTest, FallbackExceptions) {
  expect_answers({
      {"a matching path is 404 like any missing document",
       get("/assets/app.js", "spa-assets"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"every pattern counts",
       get("/favicon.ico", "spa-assets"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"a star crosses directories",
       get("/js/deep/app.js.map", "spa-assets"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"the decoded path is matched",
       get("/%61ssets/app.js", "spa-assets"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"other paths still fall back",
       get("/app/route", "spa-assets"),
       "HTTP/1.1 200 OK",
       {{"ETag", quoted(test::sha_abc)}},
       "abc"},
      {"a path that only begins like a pattern falls back",
       get("/assets", "spa-assets"),
       "HTTP/1.1 200 OK",
       {},
       "abc"},
      {"an existing document under a pattern is served",
       get("/about/index.html", "spa-assets"),
       "HTTP/1.1 200 OK",
       {},
       "about page"},
  });
}

TEST_F(StaticSiteTest, AlwaysRulesReachEveryAnswer) {
  // Needed to get past the host's authfile. The first case leaves it out to obtain the 401, the
  // others send it to reach 200, 400, 404 and 416.
  const std::string credentials = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";
  expect_answers({
      {"401 carries the always rule that matches",
       get("/x.txt", "always"),
       "HTTP/1.1 401 Unauthorized",
       {{"X-Frame-Options", "DENY"}, {"Cache-Control", std::nullopt}},
       "401 Unauthorized - Tolvar 2"},
      {"a document gets the first matching rule, always or not",
       get("/style.css", "always", credentials),
       "HTTP/1.1 200 OK",
       {{"Cache-Control", "max-age=31536000, immutable"}, {"X-Frame-Options", std::nullopt}},
       "body{}"},
      {"a status page gets nothing when the first matching rule is not always",
       get("/missing.css", "always", credentials),
       "HTTP/1.1 404 Not Found",
       {{"Cache-Control", std::nullopt}, {"X-Frame-Options", std::nullopt}},
       "404 Not Found - Tolvar 2"},
      {"a status page gets an always rule",
       get("/secret/none", "always", credentials),
       "HTTP/1.1 404 Not Found",
       {{"X-Section", "secret"}, {"X-Frame-Options", std::nullopt}},
       "404 Not Found - Tolvar 2"},
      {"a malformed escape's 400 is matched on the path as sent",
       get("/secret/%zz", "always", credentials),
       "HTTP/1.1 400 Bad Request",
       {{"X-Section", "secret"}},
       "400 Bad Request - Tolvar 2"},
      {"416 carries it",
       get("/digits.txt", "always", credentials + "Range: bytes=50-\r\n"),
       "HTTP/1.1 416 Range Not Satisfiable",
       {{"X-Frame-Options", "DENY"}},
       ""},
      {"a redirect host's answers carry it",
       get("/a", "always-redirect"),
       "HTTP/1.1 302 Found",
       {{"Location", "https://example.org/"}, {"X-Frame-Options", "DENY"}},
       ""},
  });
}

// Shared rules and the host's rules are searched separately, and each list can add its first
// match. Where both set a name, the host's value wins: "/x.txt" gets DENY with the shared
// Strict-Transport-Security. For "/missing.css" the host's match does not apply to a status page,
// so the shared SAMEORIGIN stays.
TEST_F(StaticSiteTest, SharedRulesJoinEachHostsOwn) {
  // Assigned after the constructor has added the hosts. The handler works with the configuration
  // as it is at each request, so the later assignments in this test take effect at once and
  // replace the earlier rules.
  config.headers = {
      {"*",
       {{"Strict-Transport-Security", "max-age=63072000"}, {"X-Frame-Options", "SAMEORIGIN"}},
       true},
  };
  const std::string credentials = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";
  const std::string hsts = "max-age=63072000";
  expect_answers({
      {"a host without rules gets them on documents",
       get("/notes.txt", "plain"),
       "HTTP/1.1 200 OK",
       {{"Strict-Transport-Security", hsts}},
       "notes"},
      {"and on its status pages",
       get("/missing", "plain"),
       "HTTP/1.1 404 Not Found",
       {{"Strict-Transport-Security", hsts}},
       "404 Not Found - Tolvar 2"},
      {"and with the host's own rule, which wins a shared name",
       get("/x.txt", "always"),
       "HTTP/1.1 401 Unauthorized",
       {{"Strict-Transport-Security", hsts}, {"X-Frame-Options", "DENY"}},
       "401 Unauthorized - Tolvar 2"},
      {"a host rule that does not apply leaves the shared name",
       get("/missing.css", "always", credentials),
       "HTTP/1.1 404 Not Found",
       {{"Strict-Transport-Security", hsts}, {"X-Frame-Options", "SAMEORIGIN"}},
       "404 Not Found - Tolvar 2"},
      {"304 answers",
       get("/notes.txt", "plain", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"),
       "HTTP/1.1 304 Not Modified",
       {{"Strict-Transport-Security", hsts}},
       ""},
  });
  // A port without hosts answers with the built-in page, the shared rules on it.
  const std::string unknown = test::head_of(handle(get("/", "nobody.example"), "80", "9"));
  EXPECT_EQ(test::status_line_of(unknown), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(test::header_value(unknown, "Strict-Transport-Security"), hsts);
  // A name set by both is written once.
  const std::string head = test::head_of(handle(get("/x.txt", "always")));
  // The first and last position are equal when the name occurs once, but also when it is absent.
  // That it is present on this answer was checked by the "/x.txt" case above.
  EXPECT_EQ(head.find("X-Frame-Options"), head.rfind("X-Frame-Options")) << head;

  // Fields the server writes on an answer that is not a document's are never
  // written twice: a redirect keeps its one Location.
  config.headers = {{"*", {{"Location", "/elsewhere"}, {"X-Shared", "1"}}, true}};
  const std::string redirect = test::head_of(handle(get("/a", "always-redirect")));
  EXPECT_EQ(test::header_value(redirect, "Location"), "https://example.org/");
  EXPECT_EQ(redirect.find("Location"), redirect.rfind("Location")) << redirect;
  // Only the clashing name is left out; the other field of the same rule still arrives.
  EXPECT_EQ(test::header_value(redirect, "X-Shared"), "1");

  // A shared rule that is not always stays on documents.
  config.headers = {{"*.txt", {{"X-Shared", "1"}}}};
  // Both paths match "*.txt", so the missing flag alone makes the difference between them.
  expect_answers({
      {"a document", get("/notes.txt", "plain"), "HTTP/1.1 200 OK", {{"X-Shared", "1"}}, "notes"},
      {"a status page",
       get("/missing.txt", "plain"),
       "HTTP/1.1 404 Not Found",
       {{"X-Shared", std::nullopt}},
       "404 Not Found - Tolvar 2"},
  });
}

// Keys are extensions without the dot. For a precompressed answer the type follows the requested
// name, so style.css.gz is sent as text/css with gzip as its coding. The range is cut from the
// sibling's bytes: 0-1 of "gz css" is "gz".
TEST_F(StaticSiteTest, MediaTypesOfTheConfigurationComeFirst) {
  config.media_types = {{"txt", "text/plain; charset=utf-8"}, {"css", "text/css; charset=utf-8"}};
  expect_answers({
      {"a built-in type is overridden",
       get("/notes.txt", "plain"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"}},
       "notes"},
      {"ranges and precompressed siblings use it too",
       get("/style.css", "pre", "Accept-Encoding: gzip\r\nRange: bytes=0-1\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Type", "text/css; charset=utf-8"}, {"Content-Encoding", "gzip"}},
       "gz"},
      {"other extensions keep the built-in table",
       get("/", "plain"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html"}},
       "abc"},
  });
}

// The coding with the highest weight is tried first, with br ahead of gzip on a tie. A missing
// weight counts as 1, so "br;q=0.5, gzip" picks gzip, and a weight of 0 rules a coding out. If a
// coding has no usable sibling, the next accepted one is tried and finally the plain document.
// Vary is sent with the plain answer too, since a cache must know that another request could get
// other bytes.
TEST_F(StaticSiteTest, PrecompressedSiblings) {
  const std::string vary = "Accept-Encoding";
  // Tags, lengths and ranges belong to the bytes sent. "gz js" has 5 bytes, so "bytes=3-" gives
  // 3-4/5, the text "js". The plain file's tag therefore must not produce a 304 when br is chosen.
  // The sibling's content is not inspected: raw.txt.gz goes out as gzip although it is ordinary
  // text.
  expect_answers({
      {"br is preferred when both are accepted",
       get("/app.js", "pre", "Accept-Encoding: gzip, deflate, br\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", "br"},
        {"Vary", vary},
        {"ETag", quoted(sha_br_js)},
        {"Content-Type", "text/javascript"},
        {"Content-Length", "5"},
        {"Cache-Control", "max-age=60"}},
       "br js"},
      {"gzip alone",
       get("/app.js", "pre", "Accept-Encoding: gzip\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", "gzip"}, {"ETag", quoted(sha_gz_js)}},
       "gz js"},
      {"a higher weight wins",
       get("/app.js", "pre", "Accept-Encoding: br;q=0.5, gzip\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", "gzip"}},
       "gz js"},
      {"q=0 refuses",
       get("/app.js", "pre", "Accept-Encoding: br;q=0, gzip;q=0.000\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", std::nullopt}, {"Vary", vary}, {"ETag", quoted(sha_plain_js)}},
       "plain js"},
      {"* accepts what is not listed",
       get("/app.js", "pre", "Accept-Encoding: *\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", "br"}},
       "br js"},
      {"no Accept-Encoding: plain, still Vary",
       get("/app.js", "pre"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", std::nullopt}, {"Vary", vary}},
       "plain js"},
      {"no sibling for the coding: the next coding",
       get("/style.css", "pre", "Accept-Encoding: br, gzip\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", "gzip"}},
       "gz css"},
      {"no sibling at all: plain with Vary",
       get("/notes.txt", "pre", "Accept-Encoding: br\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", std::nullopt}, {"Vary", vary}},
       "notes"},
      {"a sibling that is no gzip is sent as it is",
       get("/raw.txt", "pre", "Accept-Encoding: gzip\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", "gzip"}},
       "not gzip"},
      {"a sibling that is a directory: the plain document",
       get("/odd.txt", "pre", "Accept-Encoding: br\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", std::nullopt}},
       "plain txt"},
      {"the sibling's own tag gives 304",
       get("/app.js", "pre", "Accept-Encoding: br\r\nIf-None-Match: " + quoted(sha_br_js) + "\r\n"),
       "HTTP/1.1 304 Not Modified",
       {{"ETag", quoted(sha_br_js)}, {"Vary", vary}, {"Content-Encoding", std::nullopt}},
       ""},
      {"the plain tag does not match the encoded answer",
       get("/app.js", "pre",
           "Accept-Encoding: br\r\nIf-None-Match: " + quoted(sha_plain_js) + "\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", "br"}},
       "br js"},
      {"a range applies to the encoded bytes",
       get("/app.js", "pre", "Accept-Encoding: gzip\r\nRange: bytes=3-\r\n"),
       "HTTP/1.1 206 Partial Content",
       {{"Content-Range", "bytes 3-4/5"}, {"Content-Encoding", "gzip"}},
       "js"},
      {"HEAD gets the encoded head",
       "HEAD /app.js HTTP/1.1\r\nHost: pre\r\nAccept-Encoding: "
       "br\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", "br"}, {"Content-Length", "5"}},
       ""},
      {"off: siblings are ignored",
       get("/app.js", "main", "Accept-Encoding: br, gzip\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Encoding", std::nullopt}, {"Vary", std::nullopt}},
       "plain js"},
  });
}

// Pins the order, spelling and line ends of the whole head, which the lookups by name elsewhere do
// not see. The fields of header rules come after the server's own. The request names gzip before
// br, so the br answer also shows that the order in Accept-Encoding does not decide.
TEST_F(StaticSiteTest, EncodedAnswerByteForByte) {
  const Response response = handle(get("/app.js", "pre", "Accept-Encoding: gzip, br\r\n"));
  EXPECT_EQ(test::head_of(response),
            "HTTP/1.1 200 OK\r\n"
            "Server: tolvar/2\r\n"
            "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Connection: close\r\n"
            "Content-Length: 5\r\n"
            "ETag: \"" +
                std::string(sha_br_js) +
                "\"\r\n"
                "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
                "Content-Type: text/javascript\r\n"
                "Content-Encoding: br\r\n"
                "Vary: Accept-Encoding\r\n"
                "Cache-Control: max-age=60\r\n"
                "\r\n");
}

// One fallback host sends every name on its port to the same name over
// HTTPS; a Host that is no plain host name gets 400, never a Location.
TEST_F(StaticSiteTest, RedirectsToTheRequestsHostName) {
  // Uses its own table and loop because expect_answers sends its requests to the default port. A
  // nullopt location means that the 400 must carry no Location at all.
  const struct {
    std::string name;
    std::string request;
    std::string status_line;
    std::optional<std::string> location;
  } cases[] = {
      {"the name and the path", get("/a/b?c=d", "www.example.org:8081"),
       "HTTP/1.1 301 Moved Permanently", "https://www.example.org/a/b?c=d"},
      {"letters in lower case", get("/", "WWW.Example.ORG"), "HTTP/1.1 301 Moved Permanently",
       "https://www.example.org/"},
      {"an IPv6 literal", get("/x", "[2001:db8::1]:8081"), "HTTP/1.1 301 Moved Permanently",
       "https://[2001:db8::1]/x"},
      {"a name holding a path", get("/", "a.org/x@b.org"), "HTTP/1.1 400 Bad Request",
       std::nullopt},
      {"a name holding user info", get("/", "a.org@b.org"), "HTTP/1.1 400 Bad Request",
       std::nullopt},
      {"no Host at all", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port passed here selects the hosts, not the one written in the Host field; some cases
    // leave that out. For the IPv6 literal only the part after the bracket is a port, so the
    // colons inside stay in the Location.
    const std::string head = test::head_of(handle(c.request, "8081"));
    EXPECT_EQ(test::status_line_of(head), c.status_line);
    EXPECT_EQ(test::header_value(head, "Location"), c.location);
  }
}

TEST_F(StaticSiteTest, RedirectsThatKeepThePath) {
  expect_answers({
      {"path and query follow the target",
       get("/gallery.html?p=2", "keep"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "https://example.org/gallery.html?p=2"}},
       ""},
      {"the root gives the target itself",
       get("/", "keep"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "https://example.org/"}},
       ""},
      {"a target without a slash gets one",
       get("/a/b", "keep-base"),
       "HTTP/1.1 302 Found",
       {{"Location", "https://example.org/base/a/b"}},
       ""},
      {"bytes that cannot stand in a head are escaped",
       "GET /a b\x01\x7f\xc3\xa9 HTTP/1.1\r\nHost: keep\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "https://example.org/a%20b%01%7F%C3%A9"}},
       ""},
      {"percent escapes are kept as sent",
       get("/a%2Fb%0D%0A", "keep"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "https://example.org/a%2Fb%0D%0A"}},
       ""},
      // "//evil.example/x" would send the client to another host.
      {"a local target with leading slashes keeps one",
       get("//evil.example/x", "keep-local"),
       "HTTP/1.1 302 Found",
       {{"Location", "/evil.example/x"}},
       ""},
      {"with a base, leading slashes collapse as well",
       get("///a", "keep-base"),
       "HTTP/1.1 302 Found",
       {{"Location", "https://example.org/base/a"}},
       ""},
      // Browsers read "/\" at the start of a location as "//".
      {"a backslash is escaped",
       get("/\\evil.example/x", "keep-local"),
       "HTTP/1.1 302 Found",
       {{"Location", "/%5Cevil.example/x"}},
       ""},
      {"off: the path is dropped",
       get("/gallery.html", "moved"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "https://example.org/new"}},
       ""},
  });
}

// The warning of a missing fallback names the document that was tried last.
TEST_F(StaticSiteTest, AMissingFallbackIsWarnedAbout) {
  // The warning is read from standard output, so capturing has to start before the request is
  // handled and end before the checks. The response itself is of no interest here.
  testing::internal::CaptureStdout();
  handle(get("/app/route", "lost"));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(test::occurrences(output, "Requested document not found: " + path("site/gone.html")),
            1u);
  // The original target is also missing, but a warning for it would appear on each request that
  // the fallback is there to answer.
  EXPECT_EQ(test::occurrences(output, "Requested document not found: " + path("site/app/route")),
            0u);
}

}  // namespace
}  // namespace tolvar
