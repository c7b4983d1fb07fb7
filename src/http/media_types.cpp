/*
 * Chooses the content type for a path from up to three sources: configured overrides, the built-in
 * table, then a table parsed from a mime.types file, with "text/plain" as the last resort. The
 * system's table is loaded once on first use and shared from then on. Lookups return views into
 * the map or literal that matched, so the overrides and the table must outlive the result.
 */
#include "http/media_types.hpp"

#include <array>

#include <algorithm>
#include <utility>
#include <vector>

#include "lib/ascii.hpp"
#include "lib/whole_file.hpp"

namespace tolvar {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> content_types = {{
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"txt", "text/txt"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"mp3", "audio/mpeg"},
    {"mp4", "audio/mp4"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

}  // namespace

std::string_view get_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return path;
  return path.substr(dot + 1);
}

std::optional<std::string_view> find_builtin_content_type(std::string_view extension) {
  for (const auto& [known, type] : content_types) {
    if (known == extension) return type;
  }
  return std::nullopt;
}

std::string_view get_content_type(std::string_view path) {
  return find_builtin_content_type(get_extension(path)).value_or("text/plain");
}

namespace {

// The carriage return counts as a blank so that files with CRLF line ends parse the same. The line
// feed is absent because parse_media_types has already split the text at it.
bool is_table_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The words of one line, up to the first word that starts a comment.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_table_blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_table_blank(line[at])) ++at;
    // Only blanks were left at the end of the line, so there is no further word.
    if (start == at) break;
    const std::string_view word = line.substr(start, at - start);
    // Only a leading "#" starts a comment; a word such as "a#b" is kept whole.
    if (word.front() == '#') break;
    words.push_back(word);
  }
  return words;
}

// "name/name" of visible ASCII, with one slash: safe as a Content-Type value.
bool is_media_type(std::string_view type) {
  const std::size_t slash = type.find('/');
  // Bytes outside ASCII fail whether char is signed or not: they are either negative or above
  // 0x7f.
  const bool visible =
      std::all_of(type.begin(), type.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  return visible && slash != std::string_view::npos && slash > 0 && slash + 1 < type.size() &&
         type.find('/', slash + 1) == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> MediaTypes::find(std::string_view extension) const {
  // The map's transparent comparator allows the search with a view, without building a string.
  const auto found = types.find(extension);
  if (found == types.end()) return std::nullopt;
  return found->second;
}

MediaTypes parse_media_types(std::string_view text) {
  MediaTypes table;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> words = words_of(text.substr(start, end - start));
    // Without a final line feed this goes one past the size, which simply ends the loop.
    start = end + 1;
    // A line with a type but no extensions passes this test and adds nothing. For "image/x a b",
    // both a and b are mapped to image/x.
    if (words.empty() || !is_media_type(words.front())) continue;
    for (std::size_t i = 1; i < words.size(); ++i) {
      // emplace leaves an extension that is already listed as it is.
      table.types.emplace(std::string(words[i]), std::string(words.front()));
    }
  }
  return table;
}

MediaTypes load_media_types(const std::string& path) {
  const WholeFile file = read_whole_file(path);
  if (file.failure != WholeFile::Failure::none) return {};
  MediaTypes table = parse_media_types(file.content);
  // The source is set only after a successful read, since loaded() depends on it. A readable file
  // without entries therefore counts as loaded, with size 0.
  table.source = path;
  return table;
}

// The result of the first load is kept for the life of the process: later changes to the file are
// not seen, and a failed read is not retried.
const MediaTypes& MEDIA_TYPES() {
  // A function-local static is built once, and concurrent first uses wait.
  static const MediaTypes table = load_media_types(std::string(system_media_types_path));
  return table;
}

namespace {

// An "extension" holding a slash is a directory's (the file name has no dot)
// and the whole path when there is no dot at all: neither is looked up in a
// table.
bool is_file_extension(std::string_view extension, std::string_view path) {
  // For "/a.b/file" the extension is "b/file", caught by the slash; for "Makefile" it is the whole
  // path, caught by the equal size.
  return extension.size() != path.size() && extension.find('/') == std::string_view::npos;
}

}  // namespace

std::string_view get_content_type(std::string_view path, const MediaTypes& table) {
  const std::string_view extension = get_extension(path);
  // The built-in table comes first, so the system's file cannot change the type of an extension
  // listed there. It is also asked before the is_file_extension test, so a path that is just
  // "html" gives text/html.
  if (const auto builtin = find_builtin_content_type(extension)) return *builtin;
  if (is_file_extension(extension, path)) {
    if (const auto listed = table.find(extension)) return *listed;
  }
  return "text/plain";
}

std::string_view get_content_type(std::string_view path, const MediaTypes& table,
                                  const MediaTypeOverrides& overrides) {
  // Overrides come before both tables and can therefore replace a built-in type. Paths without a
  // file extension skip them and go on to the tables.
  if (!overrides.empty()) {
    const std::string_view extension = get_extension(path);
    if (is_file_extension(extension, path)) {
      if (const auto found = overrides.find(extension); found != overrides.end()) {
        return found->second;
      }
    }
  }
  return get_content_type(path, table);
}

bool is_content_type_value(std::string_view value) {
  // Without a ";" find returns npos and the whole value is taken as the type. Trimming allows
  // blanks before the semicolon, as in "text/plain ; charset=utf-8".
  const std::string_view type = trim_blanks(value.substr(0, value.find(';')));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) ||
      !is_token(type.substr(slash + 1))) {
    return false;
  }
  // Parameters are sent as written: visible ASCII and spaces only.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == ' ' || (c > 0x20 && c < 0x7f); });
}

std::string describe_media_types(const MediaTypes& table) {
  // Tests the source, not the size, so a file that was read but listed nothing is reported with
  // "(0 extensions)".
  if (!table.loaded()) return "built-in table only";
  return table.source + " (" + std::to_string(table.size()) + " extensions)";
}

}  // namespace tolvar
