/*
 * Checks which content type a path gets and which part of the path counts as its extension. Both
 * tests loop over literal rows and share no state. A path that matches no known extension exactly,
 * in case and in length, gets text/plain.
 */
#include "http/content_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar {
namespace {

TEST(ContentType, ByExtension) {
  struct Case {
    std::string name;
    std::string path;
    std::string expected;
  };
  // The values for txt and mp4 are text/txt and audio/mp4, not the more usual text/plain and
  // video/mp4. The row names mark both as expected, so a change to either mapping fails here.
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

// Without a dot the result is the whole path, not an empty string; only a trailing dot or an empty
// path gives that. Slashes do not end the search for the dot, so /srv/site.d/README yields
// d/README. A nonempty result is therefore no proof that the file name has an extension.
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

}  // namespace
}  // namespace tolvar
