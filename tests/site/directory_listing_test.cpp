// Directory listings: which entries, in which order, how their names are
// written into the page, and the answer a host with "listing: true" gives.
#include "site/directory_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "handler_fixture.hpp"
#include "http1/handle_bytes.hpp"
#include "lib/limits.hpp"
#include "lib/sha256.hpp"
#include "site/request_handler.hpp"
#include "store/no_wait_file_system.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// The initializer is there for its call, which runs during static initialization, ahead of the
// test bodies.
const bool debug_logging = test::use_debug_log_level();

// The real file system, except that one directory holds made-up entries
// (or fails with a chosen error): a directory of any size, or with entries
// no temporary tree can have, costs nothing to list.
class MadeUpDirectory final : public FileSystem {
 public:
  // The test supplies the status directly, so kind, size, device and inode can be combined freely
  // without a file on disk.
  struct Entry {
    std::string name;
    FileStatus status;
  };

  // failure is an errno value. Zero hands out the entries; any other value makes the listing fail
  // and leaves the entries unused.
  MadeUpDirectory(std::string path, std::vector<Entry> entries, int failure = 0)
      : path_(std::move(path)), entries_(std::move(entries)), failure_(failure) {}

  // Only the one path is replaced; every other path, and every other operation of the handler,
  // goes to the base class. That lets a handler test resolve a real folder and then meet made-up
  // contents in it.
  bool list_directory(const std::string& path,
                      const std::function<void(const DirectoryEntry&)>& visit,
                      int& error) const override {
    // The comparison is by exact string, so the test must spell the path as the caller passes it:
    // "/d" for read_listing called directly, but "listed/adir/" under the fixture's directory,
    // with the final slash, for a request to /adir/. Any other spelling would list the real folder
    // instead.
    if (path != path_) return FileSystem::list_directory(path, visit, error);
    // Tested before the loop, so a failing directory visits nothing and reports its error. On
    // success error is left as the caller had it.
    if (failure_ != 0) {
      error = failure_;
      return false;
    }
    // Entries are visited in the order the test gave them, so sorting is left entirely to the code
    // under test. The DirectoryEntry is a temporary that ends with the call.
    for (const Entry& entry : entries_) visit(DirectoryEntry{entry.name, entry.status});
    return true;
  }

 private:
  std::string path_;
  std::vector<Entry> entries_;
  int failure_;
};

// Every made-up entry shares device 7, so the inode alone tells two of them apart. Tests that
// depend on identity must therefore pass distinct inodes.
FileStatus file_of(std::uint64_t size, std::uint64_t inode = 1) {
  FileStatus status;
  status.regular = true;
  status.key.size = size;
  status.key.device = 7;
  status.key.inode = inode;
  // The time lies one millisecond before 09:31, so a date that was rounded instead of cut to the
  // minute would show.
  status.modified = test::utc_time(2026, 12, 18, 9, 30, 59, 999'000'000);
  return status;
}

// Starts from a regular file, so that flag has to be cleared as well as the directory flag set;
// otherwise the entry would claim to be both.
FileStatus directory_of(std::uint64_t inode = 2) {
  FileStatus status = file_of(4096, inode);
  status.regular = false;
  status.directory = true;
  return status;
}

// Neither a regular file nor a directory: a socket, a FIFO, a device.
FileStatus special_of() {
  FileStatus status = file_of(0, 3);
  status.regular = false;
  return status;
}

// Keeps the listing's order, so comparing the result with a vector checks the sorting and the
// selection at once.
std::vector<std::string> names_of(const DirectoryListing& listing) {
  std::vector<std::string> names;
  for (const ListedEntry& entry : listing.entries) names.push_back(entry.name);
  return names;
}

// A link is encoded byte by byte, so the two UTF-8 bytes C3 A9 become %C3%A9. A colon stays as it
// is, but in the first segment of a relative link it would end a scheme name; the "./" in front
// prevents that. A directory's slash is added unencoded: "data:x" becomes "./data:x/".
TEST(DirectoryListing, HrefsAreEncodedAndNeverASchemeOrAnotherPath) {
  const struct {
    std::string name;
    bool directory;
    std::string href;
  } cases[] = {
      {"a.txt", false, "a.txt"},
      {"sub", true, "sub/"},
      {"~user-1_2.3", false, "~user-1_2.3"},
      {"a b%.txt", false, "a%20b%25.txt"},
      {"<b>&\"x'.txt", false, "%3Cb%3E%26%22x%27.txt"},
      {"q?x#y", false, "q%3Fx%23y"},
      {"back\\slash", false, "back%5Cslash"},
      {"\xC3\xA9t\xC3\xA9", false, "%C3%A9t%C3%A9"},
      {"tab\tcr\r\x7F", false, "tab%09cr%0D%7F"},
      {"javascript:alert(1)", false, "./javascript:alert(1)"},
      {"data:x", true, "./data:x/"},
      {"a@b,c;d=e+f!$*", false, "a@b,c;d=e+f!$*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing_href(c.name, c.directory), c.href);
  }
}

// The input is text and not markup, so an ampersand that already begins an entity is escaped
// again: "&amp;" turns into "&amp;amp;". The byte FF can't occur in UTF-8 and is replaced by
// U+FFFD, written EF BF BD, while valid sequences pass unchanged.
TEST(DirectoryListing, TextIsEscapedAndKeptUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"<b>&\"x'.txt", "&lt;b&gt;&amp;&quot;x&#39;.txt"},
      {"plain.txt", "plain.txt"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_html(text), escaped) << text;
}

// Seconds are dropped, never rounded up. For times before 1970 that means rounding down: 30
// seconds before the epoch, cut toward zero, would land in minute 0 and show 1970-01-01 00:00.
TEST(DirectoryListing, DatesAreUtcToTheMinute) {
  EXPECT_EQ(listing_date(test::utc_time(2026, 12, 18, 9, 30, 59, 999'000'000)), "2026-12-18 09:30");
  EXPECT_EQ(listing_date(test::utc_time(1970, 1, 1, 0, 0, 0)), "1970-01-01 00:00");
  // Before the epoch the minute is still the one the time lies in.
  EXPECT_EQ(listing_date(test::utc_time(1969, 12, 31, 23, 59, 30)), "1969-12-31 23:59");
}

// Byte order puts capitals before small letters and UTF-8 lead bytes after both, hence B.txt,
// a.txt, b.txt and then the name starting with C3. Of the ten entries four drop out: two dot
// names, the socket and the authentication file.
TEST(DirectoryListing, DirectoriesFirstThenFilesInByteOrderWithoutHiddenOnes) {
  const MadeUpDirectory files("/d", {
                                        {"b.txt", file_of(2, 10)},
                                        {"Zed", directory_of(11)},
                                        {".git", directory_of(12)},
                                        {"a.txt", file_of(1, 13)},
                                        {"\xC3\xA9.txt", file_of(1, 14)},
                                        {"B.txt", file_of(1, 15)},
                                        {"sock", special_of()},
                                        {"adir", directory_of(16)},
                                        {".htpasswd", file_of(1, 17)},
                                        {"users", file_of(1, 18)},
                                    });
  int error = 0;
  // The authentication file is recognized by device and inode and not by its name: 7 comes from
  // file_of and 18 is the inode given to "users". The size isn't set here, although that entry has
  // size 1.
  FileKey authfile;
  authfile.device = 7;
  authfile.inode = 18;
  const std::optional<DirectoryListing> listing = read_listing(files, "/d", authfile, error);
  ASSERT_TRUE(listing);
  EXPECT_EQ(names_of(*listing),
            (std::vector<std::string>{"Zed", "adir", "B.txt", "a.txt", "b.txt", "\xC3\xA9.txt"}));
  // Four entries were left out, yet the count is zero: it covers only what the bound cuts off, so
  // the page doesn't hint at hidden or protected files.
  EXPECT_EQ(listing->not_shown, 0U);
  EXPECT_TRUE(listing->entries.front().directory);
  // Index 4 is b.txt, the only file here with size 2, which shows that a size stays with its name
  // through the sorting.
  EXPECT_EQ(listing->entries[4].size, 2U);
}

// Twenty files and one directory are visible, 21 in all. A bound of 4 keeps the directory and
// three files, which leaves 21 - 4 = 17 for the count.
TEST(DirectoryListing, ABoundKeepsTheFirstEntriesInOrderAndCountsTheRest) {
  std::vector<MadeUpDirectory::Entry> entries;
  // Read in an order unlike the listing's: the kept ones are still the first.
  for (int i = 19; i >= 0; --i) {
    // Starting at 100 gives every number three digits, so byte order equals numeric order. With f0
    // to f19, f10 would sort before f2.
    entries.push_back({"f" + std::to_string(100 + i), file_of(1, 100 + i)});
  }
  // This directory is read after all the files and its name sorts behind theirs, yet it must be
  // kept. A bound that looked at names alone, or at the first entries read, would lose it.
  entries.push_back({"z-dir", directory_of(99)});
  entries.push_back({".hidden", file_of(1, 98)});
  const MadeUpDirectory files("/d", entries);
  int error = 0;
  // The last argument is the bound on kept entries, and nullopt says there is no authentication
  // file to leave out.
  const std::optional<DirectoryListing> listing = read_listing(files, "/d", std::nullopt, error, 4);
  ASSERT_TRUE(listing);
  EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"z-dir", "f100", "f101", "f102"}));
  // Hidden entries are not counted among those left out.
  EXPECT_EQ(listing->not_shown, 17U);
}

TEST(DirectoryListing, AFailedReadingIsNoListing) {
  // With no entries and no failure this would be a valid empty listing. The result must tell the
  // two apart, and the errno must arrive unchanged because the handler's status depends on it.
  const MadeUpDirectory files("/d", {}, EACCES);
  int error = 0;
  EXPECT_FALSE(read_listing(files, "/d", std::nullopt, error));
  EXPECT_EQ(error, EACCES);
}

// The listing is filled in by hand, so rendering is tested apart from reading and sorting.
TEST(DirectoryListing, ThePageHasATitleAParentLinkAndANoteForWhatIsLeftOut) {
  DirectoryListing listing;
  // The size 0 must not appear: a directory's size cell holds a dash.
  listing.entries.push_back({"sub", true, 0, test::utc_time(2026, 12, 18, 9, 30, 0)});
  // The same name is written in two ways within one row: %26 in the link, where it is URL data,
  // and &amp; in the visible text.
  listing.entries.push_back({"a&b.txt", false, 1234, test::utc_time(2026, 1, 2, 3, 4, 5)});
  listing.not_shown = 7;
  const std::string page = render_listing("/docs/<x>/", listing);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n")) << page;
  EXPECT_NE(page.find("<title>Index of /docs/&lt;x&gt;/</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"../\">../</a>"), std::string::npos) << page;
  const std::size_t sub = page.find(
      "<tr><td><a href=\"sub/\">sub/</a></td><td class=\"size\">-</td><td>2026-12-18 "
      "09:30</td></tr>");
  const std::size_t file = page.find(
      "<tr><td><a href=\"a%26b.txt\">a&amp;b.txt</a></td><td class=\"size\">1234</td><td>"
      "2026-01-02 03:04</td></tr>");
  const std::size_t note = page.find("\xE2\x80\xA6 7 more entries not shown");
  // These three must stop the test, because npos is the largest size_t: a missing note would
  // otherwise pass the order check below.
  ASSERT_NE(sub, std::string::npos) << page;
  ASSERT_NE(file, std::string::npos) << page;
  ASSERT_NE(note, std::string::npos) << page;
  EXPECT_LT(sub, file);
  EXPECT_LT(file, note);
  EXPECT_TRUE(page.ends_with("</html>\n"));

  // The root has no parent to link to, and a listing that left nothing out carries no note.
  const std::string root = render_listing("/", DirectoryListing{});
  EXPECT_EQ(root.find("../"), std::string::npos) << root;
  EXPECT_EQ(root.find("not shown"), std::string::npos) << root;
}

// Hosts over a tree without index pages but in one folder:
//   list:80          listing
//   list-pages:80    listing and index pages
//   list-secure:80   listing, authfile inside the listed root
//   list-site:80     listing over the fixture's site (index.html at /)
//   plain:80         the same root, no listing
class ListingHandlerTest : public test::HandlerTest {
 protected:
  // googletest builds a fresh fixture for each test, so a test may change the tree without
  // affecting the others. Hosts are derived by copying list, so listing has to be set before the
  // copies are made.
  ListingHandlerTest() {
    for (const auto& [name, content] : std::initializer_list<std::pair<std::string, std::string>>{
             {"listed/b.txt", "bb"},
             {"listed/a b%.txt", "x"},
             {"listed/<b>&\"x'.txt", "x"},
             {"listed/javascript:alert(1)", "x"},
             {"listed/.hidden", "x"},
             {"listed/zdir/.keep", ""},
             {"listed/adir/inner.txt", "inner"},
             {"listed/with-index/index.html", "idx"},
             {"listed/users", "alice:c2VjcmV0\n"},
         }) {
      // A fixed modification time is what lets a test expect an exact date such as 2026-12-13
      // 10:00 in a row.
      test::set_mtime(dir.write(name, content), test::file_seconds, test::file_nanos);
    }
    HostConfig list = root("listed");
    list.listing = true;
    add("list:80", list);
    HostConfig pages = list;
    pages.index_pages = true;
    add("list-pages:80", pages);
    HostConfig secure = list;
    // Another spelling of the file's path: it is still the file listed.
    secure.authfile = path("listed/./users");
    add("list-secure:80", secure);
    HostConfig site = root("site");
    site.listing = true;
    add("list-site:80", site);
    // The listing flag is left untouched here, so this host shows what the default does with the
    // very same tree.
    add("plain:80", root("listed"));
  }

  // Works like the fixture's handle but with a file system of the test's choosing. The services
  // hold only pointers, so files must outlive the call.
  Response handle_with(std::string_view bytes, const FileSystem& files) const {
    HandlerServices services;
    services.clock = clock;
    services.media_types = &media_types;
    services.files = &files;
    return handle_request(bytes, Arrival{"80", "80"}, config, services);
  }

  // Computes the tag a listing should carry: the SHA-256 of the page in hex, within quotes. It
  // needs a response that has its body; for HEAD or a 304 take the tag from the matching GET.
  static std::string tag_of(const Response& response) {
    return "\"" + sha256_hex(test::body_text(response.body)) + "\"";
  }
};

TEST_F(ListingHandlerTest, AListingShowsDirectoriesThenFilesWithNamesEscaped) {
  const Response response = handle(get("/", "list"));
  const std::string head = test::head_of(response);
  const std::string body = test::body_text(response.body);
  EXPECT_EQ(test::status_line_of(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(test::header_value(head, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(test::header_value(head, "Cache-Control"), "no-cache");
  EXPECT_EQ(test::header_value(head, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(test::header_value(head, "ETag"), tag_of(response));
  EXPECT_EQ(test::header_value(head, "Last-Modified"), std::nullopt);

  // In this order: directories, then files, each in byte order.
  const std::vector<std::string> rows = {
      "<a href=\"adir/\">adir/</a>",
      "<a href=\"with-index/\">with-index/</a>",
      "<a href=\"zdir/\">zdir/</a>",
      "<a href=\"%3Cb%3E%26%22x%27.txt\">&lt;b&gt;&amp;&quot;x&#39;.txt</a>",
      "<a href=\"a%20b%25.txt\">a b%.txt</a>",
      "<a href=\"b.txt\">b.txt</a></td><td class=\"size\">2</td><td>2026-12-13 10:00</td>",
      "<a href=\"./javascript:alert(1)\">javascript:alert(1)</a>",
      "<a href=\"users\">users</a>",
  };
  // Offsets must grow strictly from row to row, which proves the order. Starting from 0 is fine
  // because the page opens with its doctype, so no row can sit there.
  std::size_t last = 0;
  for (const std::string& row : rows) {
    const std::size_t at = body.find(row);
    ASSERT_NE(at, std::string::npos) << row << "\n" << body;
    EXPECT_GT(at, last) << row;
    last = at;
  }
  // The loop shows that the eight rows are present and in order; this count shows that there is no
  // ninth.
  EXPECT_EQ(test::occurrences(body, "<tr><td><a "), rows.size()) << body;
  EXPECT_EQ(body.find(".hidden"), std::string::npos);
  EXPECT_EQ(body.find("../"), std::string::npos) << "no parent above the root";
  EXPECT_EQ(body.find("<b>"), std::string::npos) << "a name never becomes markup";
}

// Covers which answer wins when several could apply: credentials before redirect and listing, an
// index page before a listing where index pages are on, and a redirect only on hosts that list.
TEST_F(ListingHandlerTest, WhereAListingAnswers) {
  const std::string listing_type = "text/html; charset=utf-8";
  const struct {
    std::string name;
    std::string request;
    std::string status_line;
    // A value of nullopt demands that the header is absent, as with Location on a 401, so that the
    // redirect isn't given away before the credentials are checked.
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;
    // Text the body holds (empty: the body must be empty), or the whole body.
    std::string body_part;
  } cases[] = {
      {"a subdirectory links to its parent",
       get("/adir/", "list"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", listing_type}},
       "<a href=\"../\">../</a>"},
      {"its title is the decoded path",
       get("/%61dir/?q=1", "list"),
       "HTTP/1.1 200 OK",
       {},
       "<title>Index of /adir/</title>"},
      {"without the slash: 301 to the slash, query kept",
       get("/adir?x=1", "list"),
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/adir/?x=1"}},
       ""},
      {"HEAD is redirected too",
       "HEAD /adir HTTP/1.1\r\nHost: list\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "/adir/"}},
       ""},
      {"without index pages a subdirectory's index.html is listed, not answered",
       get("/with-index/", "list"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", listing_type}},
       "<a href=\"index.html\">index.html</a>"},
      {"with index pages the index page wins",
       get("/with-index/", "list-pages"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html"}, {"Cache-Control", std::nullopt}},
       "idx"},
      {"with index pages a folder without one is listed",
       get("/adir/", "list-pages"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", listing_type}},
       "inner.txt"},
      {"the root's index.html answers / as always",
       get("/", "list-site"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html"}},
       "abc"},
      {"other folders of that root are listed",
       get("/docs/", "list-site"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", listing_type}},
       "readme.txt"},
      {"a file asked for as a folder is 404",
       get("/b.txt/", "list"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"a missing folder is 404",
       get("/nowhere/", "list"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"a folder whose entries are all hidden is listed empty",
       get("/zdir/", "list"),
       "HTTP/1.1 200 OK",
       {},
       "<title>Index of /zdir/</title>"},
      {"a traversal is 400",
       get("/adir/../", "list"),
       "HTTP/1.1 400 Bad Request",
       {},
       "400 Bad Request - Tolvar 2"},
      {"an encoded traversal is 400",
       get("/adir/%2e%2e/", "list"),
       "HTTP/1.1 400 Bad Request",
       {},
       "400 Bad Request - Tolvar 2"},
      {"other methods are 404",
       "POST /adir/ HTTP/1.1\r\nHost: list\r\n\r\n",
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"off by default: a folder is 404",
       get("/adir/", "plain"),
       "HTTP/1.1 404 Not Found",
       {},
       "404 Not Found - Tolvar 2"},
      {"off by default: no redirect either",
       get("/adir", "plain"),
       "HTTP/1.1 404 Not Found",
       {{"Location", std::nullopt}},
       "404 Not Found - Tolvar 2"},
      {"credentials come first",
       get("/", "list-secure"),
       "HTTP/1.1 401 Unauthorized",
       {{"WWW-Authenticate", "Basic realm=User Visible Realm"}},
       "401 Unauthorized - Tolvar 2"},
      {"also without the slash",
       get("/adir", "list-secure"),
       "HTTP/1.1 401 Unauthorized",
       {{"Location", std::nullopt}},
       "401 Unauthorized - Tolvar 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = handle(c.request);
    const std::string head = test::head_of(response);
    EXPECT_EQ(test::status_line_of(head), c.status_line);
    for (const auto& [name, value] : c.fields) {
      EXPECT_EQ(test::header_value(head, name), value) << name;
    }
    const std::string body = test::body_text(response.body);
    // An empty string is found at offset 0 of any body, so without this branch a row that expects
    // no body would pass with any content.
    if (c.body_part.empty()) {
      EXPECT_EQ(body, "");
    } else {
      EXPECT_NE(body.find(c.body_part), std::string::npos) << body;
    }
  }
}

// The host names its authentication file as "listed/./users" while the folder yields "users", so
// leaving it out can't rest on comparing path strings. On the host without an authfile the same
// file is listed.
TEST_F(ListingHandlerTest, TheAuthenticationFileIsNeverListed) {
  const Response response =
      handle(get("/", "list-secure", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
  const std::string body = test::body_text(response.body);
  // Status, user and the b.txt row prove that a real listing was sent. Without them the missing
  // "users" could just as well come from an error page.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.user, "alice");
  EXPECT_NE(body.find("b.txt"), std::string::npos) << body;
  EXPECT_EQ(body.find("users"), std::string::npos) << body;
}

// The steps depend on their order: the tag is taken from the unchanged folder, and the requests
// that expect it to match or be ignored run before a new file alters the page.
TEST_F(ListingHandlerTest, TheTagRevalidatesAndHeadGetsTheHeadAlone) {
  const Response full = handle(get("/adir/", "list"));
  const std::string tag = tag_of(full);
  // Stops here on a mismatch, since the conditions below are all built from this tag.
  ASSERT_EQ(test::header_value(test::head_of(full), "ETag"), tag);

  const Response again = handle(get("/adir/", "list", "If-None-Match: " + tag + "\r\n"));
  const std::string again_head = test::head_of(again);
  EXPECT_EQ(test::status_line_of(again_head), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(test::header_value(again_head, "ETag"), tag);
  EXPECT_EQ(test::header_value(again_head, "Cache-Control"), "no-cache");
  EXPECT_EQ(test::body_text(again.body), "");

  // Weak tags, other tags and dates do not revalidate a listing.
  for (const std::string& condition :
       {"If-None-Match: W/" + tag + "\r\n", std::string("If-None-Match: \"other\"\r\n"),
        "If-Modified-Since: " + std::string(test::fixed_date) + "\r\n"}) {
    EXPECT_EQ(handle(get("/adir/", "list", condition)).status, 200) << condition;
  }
  // A range does not apply: the whole page.
  const Response ranged = handle(get("/adir/", "list", "Range: bytes=0-1\r\n"));
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(test::body_text(ranged.body), test::body_text(full.body));

  // A changed folder has another tag.
  test::set_mtime(dir.write("listed/adir/new.txt", "n"), test::file_seconds);
  // The new file adds a row, which changes the page and with it the hash, so the old tag no longer
  // matches.
  EXPECT_EQ(handle(get("/adir/", "list", "If-None-Match: " + tag + "\r\n")).status, 200);

  const Response head = handle("HEAD / HTTP/1.1\r\nHost: list\r\n\r\n");
  // Requested after the write above, like the HEAD it is compared with. The root page shows adir's
  // date, which the write can change, so an earlier copy might differ.
  const Response get_root = handle(get("/", "list"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(test::body_text(head.body), "");
  // HEAD announces the length of the page that GET would send, although its own body is empty.
  EXPECT_EQ(test::header_value(test::head_of(head), "Content-Length"),
            std::to_string(test::body_text(get_root.body).size()));
  EXPECT_EQ(test::header_value(test::head_of(head), "ETag"), tag_of(get_root));
}

TEST_F(ListingHandlerTest, AHugeFolderIsListedUpToTheBound) {
  std::vector<MadeUpDirectory::Entry> entries;
  // Five above the bound, so that the cut and the number in the note can both be checked.
  const std::size_t count = max_listing_entries + 5;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Adding 100'000 keeps the numbers six digits wide, so they sort by bytes as they do by value
    // and the five highest are the ones left out.
    entries.push_back({"f" + std::to_string(100'000 + i), file_of(1, 1000 + i)});
  }
  const MadeUpDirectory files(path("listed/adir/"), std::move(entries));
  const Response response = handle_with(get("/adir/", "list"), files);
  const std::string body = test::body_text(response.body);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(test::occurrences(body, "<tr><td><a href=\"f"), max_listing_entries);
  // Names count from 0, so the last one kept is the bound minus 1 and the first one dropped is the
  // bound itself.
  EXPECT_NE(body.find("f" + std::to_string(100'000 + max_listing_entries - 1)), std::string::npos);
  EXPECT_EQ(body.find("f" + std::to_string(100'000 + max_listing_entries)), std::string::npos);
  EXPECT_NE(body.find("\xE2\x80\xA6 5 more entries not shown"), std::string::npos);
}

TEST_F(ListingHandlerTest, AFolderThatCannotBeReadForAShortageIs503) {
  // EMFILE means the process has run out of descriptors, which can pass, so the client is told
  // 503. EACCES is a property of the folder itself and looks like a missing one: 404.
  const MadeUpDirectory files(path("listed/adir/"), {}, EMFILE);
  EXPECT_EQ(handle_with(get("/adir/", "list"), files).status, 503);
  const MadeUpDirectory unreadable(path("listed/adir/"), {}, EACCES);
  EXPECT_EQ(handle_with(get("/adir/", "list"), unreadable).status, 404);
}

TEST_F(ListingHandlerTest, TheEventLoopLeavesListingsToAWorker) {
  // The skip returns from the test body, so nothing below runs where the kernel lacks the call.
  if (!no_wait_file_system_works()) GTEST_SKIP() << "openat2 with RESOLVE_CACHED is missing";
  HandlerServices services;
  services.clock = clock;
  // This flag and the no-wait file system below go together: they put the handler in the event
  // loop's place, where it must hand work back and not block.
  services.may_wait = false;
  services.files = &no_wait_file_system();
  // Make every name on the path cached, so only the listing would wait.
  ASSERT_EQ(handle(get("/adir/", "list")).status, 200);
  // Both folders lack a visible index page and so need a listing, one as a subfolder and one as
  // the root.
  for (const std::string target : {"/adir/", "/"}) {
    DocumentTags tags;
    // The overload that takes tags returns a variant, either a finished Response or MustWait,
    // where the shorter one gives a Response directly.
    const HandlerOutcome outcome =
        handle_request(get(target, "list"), Arrival{"80", "80"}, config, services, tags);
    EXPECT_TRUE(std::holds_alternative<MustWait>(outcome)) << target;
  }
  // The redirect needs no listing: the loop answers it.
  DocumentTags tags;
  const HandlerOutcome redirect =
      handle_request(get("/adir", "list"), Arrival{"80", "80"}, config, services, tags);
  // Checked first because std::get throws if the variant holds the other type.
  ASSERT_TRUE(std::holds_alternative<Response>(redirect));
  EXPECT_EQ(std::get<Response>(redirect).status, 301);
  // A worker answers what the loop left.
  services.may_wait = true;
  // Changed along with may_wait: a worker may block, so it uses the ordinary file system for the
  // same request.
  services.files = &system_file_system();
  DocumentTags worker_tags;
  const HandlerOutcome answered =
      handle_request(get("/adir/", "list"), Arrival{"80", "80"}, config, services, worker_tags);
  ASSERT_TRUE(std::holds_alternative<Response>(answered));
  EXPECT_EQ(std::get<Response>(answered).status, 200);
}

}  // namespace
}  // namespace tolvar
