/*
 * Checks how a content type is found from several sources: overrides, a built-in table, and a
 * table parsed from text in the mime.types format. The fixture text is parsed directly in some
 * tests and written to a temporary file in another, so parsing and loading are held to the same
 * content. Lookups by path try the overrides first, then the built-in table, then the parsed
 * table, and end at text/plain. One test reads the table installed on the machine and so depends
 * on its packages; a last one checks which type values are acceptable.
 */
#include "http/media_types.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

// A small table in the format of /etc/mime.types.
constexpr std::string_view fixture =
    "###############\n"
    "#  A comment line; its words are no types: text/x-comment cmt\n"
    "\n"
    "application/x-first\t\tdup one\n"
    "application/x-second\t\tdup two   # a comment after the extensions: hash\n"
    "image/svg+xml\t\t\t\t\tsvg svgz\n"
    "   \t   \n"
    "application/x-no-extensions\n"
    "text/x-upper\t\t\tUPPER\n"
    "text/x-lower   lower\r\n"
    "text/x-txt txt html\n"
    "not-a-type bad\n"
    "a/b/c three\n"
    "text/x\x01"
    "control ctl\n"
    "/x slash-first\n"
    "#text/x-hidden hidden\n"
    "video/x-last last";

// A bad line is skipped without stopping the parse, so entries after it are still found. In the
// fixture the literal is split after \x01 because the c of control is a hex digit and would
// otherwise be read as part of the escape.
TEST(MediaTypes, ParsesTheMimeTypesFormat) {
  const MediaTypes table = parse_media_types(fixture);
  struct Case {
    std::string name;
    std::string extension;
    std::optional<std::string_view> expected;
  };
  // An extension keeps the type of the first line that lists it: dup stays application/x-first
  // although the second line names it too. The CR before a line feed must not stick to the last
  // word, or lower would be stored with a CR and not be found.
  const std::vector<Case> cases = {
      {"first entry of a duplicate wins", "dup", "application/x-first"},
      {"other extensions of the lines", "one", "application/x-first"},
      {"second line", "two", "application/x-second"},
      {"several extensions", "svgz", "image/svg+xml"},
      {"tabs between the words", "svg", "image/svg+xml"},
      {"case-sensitive, as listed", "UPPER", "text/x-upper"},
      {"case-sensitive, other case", "upper", std::nullopt},
      {"CR of a CR LF line end", "lower", "text/x-lower"},
      {"last line without line end", "last", "video/x-last"},
      {"comment line", "cmt", std::nullopt},
      {"commented-out entry", "hidden", std::nullopt},
      {"comment after the extensions", "hash", std::nullopt},
      {"type without slash", "bad", std::nullopt},
      {"type with two slashes", "three", std::nullopt},
      {"type with a control byte", "ctl", std::nullopt},
      {"type with an empty name", "slash-first", std::nullopt},
      {"never listed", "webp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.find(c.extension), c.expected);
  }
  // Extensions are counted, not lines or types: dup, one, two, svg, svgz, UPPER, lower, txt, html
  // and last make 10. The second dup adds nothing, and neither do the refused lines or the type
  // without extensions.
  EXPECT_EQ(table.size(), 10u);
  // Entries alone do not make a table loaded; text parsed from memory has no source file.
  EXPECT_FALSE(table.loaded());
}

// The fixture maps txt and html to text/x-txt, yet both paths keep their built-in types. The
// parsed table is asked only when the built-in one has no answer.
TEST(MediaTypes, ContentTypeFromTheBuiltInTableFirst) {
  const MediaTypes table = parse_media_types(fixture);
  struct Case {
    std::string name;
    std::string path;
    std::string expected;
  };
  // The path svg is the row to watch: get_extension returns a path without a dot unchanged, and
  // svg is a key of the table. The lookup must therefore make sure that there is a dot, or a file
  // merely named svg would become image/svg+xml.
  const std::vector<Case> cases = {
      {"built-in html", "/srv/site/index.html", "text/html"},
      {"built-in txt is text/txt whatever the table says", "notes.txt", "text/txt"},
      {"table after the built-in", "/srv/site/logo.svg", "image/svg+xml"},
      {"table is case-sensitive", "/srv/site/logo.SVG", "text/plain"},
      {"table keeps the listed case", "/srv/a.UPPER", "text/x-upper"},
      {"first entry of a duplicate", "a.dup", "application/x-first"},
      {"neither knows it", "/srv/site/a.webp", "text/plain"},
      {"no dot", "/srv/site/svg", "text/plain"},
      {"a bare word is no extension", "svg", "text/plain"},
      {"dot only in a directory", "/srv/site.svg/README", "text/plain"},
      {"trailing dot", "/srv/site/file.", "text/plain"},
      {"empty path", "", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_content_type(c.path, table), c.expected);
  }
  // The one-argument form stays the built-in table alone.
  EXPECT_EQ(get_content_type("/srv/site/logo.svg"), "text/plain");
}

// Here an unknown extension gives nullopt, not text/plain, which lets a caller tell a miss from a
// match and go on to another table.
TEST(MediaTypes, BuiltInLookupByExtension) {
  EXPECT_EQ(find_builtin_content_type("mp4"), std::optional<std::string_view>("audio/mp4"));
  EXPECT_EQ(find_builtin_content_type("txt"), std::optional<std::string_view>("text/txt"));
  EXPECT_EQ(find_builtin_content_type("HTML"), std::nullopt);
  EXPECT_EQ(find_builtin_content_type("svg"), std::nullopt);
  EXPECT_EQ(find_builtin_content_type(""), std::nullopt);
}

TEST(MediaTypes, LoadsAFileOrNothing) {
  const test::TempDir dir;
  const std::string good = dir.write("mime.types", fixture).string();
  const std::string empty = dir.write("empty.types", "").string();
  // On Linux a directory can be opened for reading and fails only when it is read, so a successful
  // open is not enough to count as loaded.
  std::filesystem::create_directory(dir.path() / "folder");
  struct Case {
    std::string name;
    std::string path;
    bool loaded;
    std::size_t size;
    std::string description;
  };
  // An empty file counts as loaded with 0 extensions, while a missing file or a directory does
  // not. Size 0 alone cannot tell these cases apart; loaded() and the description can.
  const std::vector<Case> cases = {
      {"fixture", good, true, 10, good + " (10 extensions)"},
      {"empty file", empty, true, 0, empty + " (0 extensions)"},
      {"missing file", (dir.path() / "missing").string(), false, 0, "built-in table only"},
      {"directory", (dir.path() / "folder").string(), false, 0, "built-in table only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaTypes table = load_media_types(c.path);
    EXPECT_EQ(table.loaded(), c.loaded);
    EXPECT_EQ(table.source, c.loaded ? c.path : "");
    EXPECT_EQ(table.size(), c.size);
    EXPECT_EQ(describe_media_types(table), c.description);
  }
  // A table that could not be loaded is still usable: lookups behave as if only the built-in table
  // existed, so css is found and svg falls back to text/plain.
  const MediaTypes missing = load_media_types((dir.path() / "missing").string());
  EXPECT_EQ(get_content_type("a.svg", missing), "text/plain");
  EXPECT_EQ(get_content_type("a.css", missing), "text/css");
}

TEST(MediaTypes, TheSystemTable) {
  // Debian's media-types package (a required package of the build).
  ASSERT_TRUE(std::filesystem::exists(system_media_types_path))
      << "install the media-types package";
  const MediaTypes& table = MEDIA_TYPES();
  // Each call must return the same object, not a fresh copy; comparing the addresses shows this.
  EXPECT_EQ(&table, &MEDIA_TYPES());
  EXPECT_TRUE(table.loaded());
  EXPECT_EQ(table.source, system_media_types_path);
  // Only a lower bound, since the exact count depends on the installed version of the package.
  EXPECT_GT(table.size(), 18u);
  struct Case {
    std::string path;
    std::string expected;
  };
  // The rows for txt, mp4, html and js have built-in types, which win over whatever the installed
  // file lists. Types such as image/webp and application/wasm can come only from that file, as the
  // fallback is text/plain.
  const std::vector<Case> cases = {
      {"/srv/site/logo.svg", "image/svg+xml"},
      {"/srv/site/app.mjs", "text/javascript"},
      {"/srv/site/module.wasm", "application/wasm"},
      {"/srv/site/photo.webp", "image/webp"},
      {"/srv/site/favicon.ico", "image/vnd.microsoft.icon"},
      {"/srv/site/notes.txt", "text/txt"},
      {"/srv/site/film.mp4", "audio/mp4"},
      {"/srv/site/index.html", "text/html"},
      {"/srv/site/app.js", "text/javascript"},
      {"/srv/site/logo.SVG", "text/plain"},
      {"/srv/site/file.no-such-extension", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get_content_type(c.path, table), c.expected);
  }
}

// Uses the one-argument form, which never consults the installed table. That is why image.svg is
// text/plain here but image/svg+xml in the test of the system table.
TEST(ContentType, ByExtension) {
  struct Case {
    std::string name;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"htm", "/srv/site/page.htm", "text/html"},
      {"html", "/srv/site/page.html", "text/html"},
      {"css", "style.css", "text/css"},
      {"js", "app.js", "text/javascript"},
      {"json", "data.json", "application/json"},
      {"xml", "feed.xml", "application/xml"},
      {"txt_is_text_txt", "notes.txt", "text/txt"},
      {"pdf", "doc.pdf", "application/pdf"},
      {"zip", "files.zip", "application/zip"},
      {"gif", "a.gif", "image/gif"},
      {"jpg", "a.jpg", "image/jpeg"},
      {"jpeg", "a.jpeg", "image/jpeg"},
      {"png", "a.png", "image/png"},
      {"mp3", "song.mp3", "audio/mpeg"},
      {"mp4_is_audio", "song.mp4", "audio/mp4"},
      {"ttf", "font.ttf", "font/ttf"},
      {"woff", "font.woff", "font/woff"},
      {"woff2", "font.woff2", "font/woff2"},
      {"status_page_pseudo_path", "404.html", "text/html"},
      {"no_dot", "/srv/site/README", "text/plain"},
      {"trailing_dot", "/srv/site/file.", "text/plain"},
      {"dot_in_directory_only", "/srv/site.d/README", "text/plain"},
      {"upper_case", "/srv/site/index.HTML", "text/plain"},
      {"last_extension_counts", "archive.tar.gz", "text/plain"},
      {"last_extension_known", "archive.gz.html", "text/html"},
      {"hidden_file", "/srv/site/.html", "text/html"},
      {"unknown", "image.svg", "text/plain"},
      {"empty_path", "", "text/plain"},
      {"prefix_of_known", "a.ht", "text/plain"},
      {"known_plus_suffix", "a.htmlx", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_content_type(c.path), c.expected);
  }
}

// The result is a raw piece of the path and may contain slashes, as d/README does. Such a piece
// matches no table key, which is how a dot in a directory name ends at text/plain.
TEST(ContentType, Extension) {
  struct Case {
    std::string name;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"simple", "index.html", "html"},
      {"two_dots", "archive.tar.gz", "gz"},
      {"no_dot_whole_path", "/srv/site/README", "/srv/site/README"},
      {"trailing_dot_empty", "/srv/site/file.", ""},
      {"dot_in_directory", "/srv/site.d/README", "d/README"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_extension(c.path), c.expected);
  }
}

// The parsed line also lists txt, so /notes.txt has a candidate in all three sources and shows
// that the override wins.
TEST(MediaTypes, OverridesComeBeforeBothTables) {
  const MediaTypes table = parse_media_types("application/x-thing thing txt\n");
  // Keys are extensions without the dot, matched in exact case, and the value is returned whole,
  // including parameters such as charset. The README key has no effect on /README, because a name
  // without a dot has no extension to match.
  const MediaTypeOverrides overrides = {{"txt", "text/plain; charset=utf-8"},
                                        {"webmanifest", "application/manifest+json"},
                                        {"README", "text/markdown"}};
  const struct {
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"/notes.txt", "text/plain; charset=utf-8"},         // over the built-in table
      {"/site.webmanifest", "application/manifest+json"},  // an extension of no table
      {"/a.thing", "application/x-thing"},                 // the system table still
      {"/index.html", "text/html"},                        // the built-in table still
      {"/README", "text/plain"},                           // a name without a dot
      {"/docs.txt/README", "text/plain"},                  // a directory's dot
      {"/notes.TXT", "text/plain"},                        // exact case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_content_type(c.path, table, overrides), c.type) << c.path;
  }
}

// A value needs a nonempty type and subtype around the slash; parameters may follow. Control
// characters are refused, even a tab where a space is accepted. CR LF would end the header field,
// and the X-A: b after it would be read as a field of its own. Bytes outside ASCII, here the two
// UTF-8 bytes of one letter, are refused as well.
TEST(MediaTypes, ContentTypeValuesThatCanBeSent) {
  const struct {
    std::string_view value;
    bool valid;
  } cases[] = {
      {"text/plain", true},
      {"text/plain; charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"text", false},
      {"/plain", false},
      {"text/", false},
      {"text plain/x", false},
      {"text/plain\r\nX-A: b", false},
      {"text/plain;\tcharset=utf-8", false},
      {"text/pl\xc3\xa4in", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_content_type_value(c.value), c.valid) << c.value;
}

}  // namespace
}  // namespace tolvar
