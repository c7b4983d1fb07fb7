#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// The text after the last "." of the whole path (a dot in a directory name
// counts too), or the whole path when it has no dot.
std::string_view get_extension(std::string_view path);

// The type of the built-in table (eighteen extensions) for exactly this
// extension (case-sensitive), if it is one of them.
std::optional<std::string_view> find_builtin_content_type(std::string_view extension);

// Content type by extension from the built-in table only (exact,
// case-sensitive); "text/plain" otherwise. get_content_type(path, table)
// below adds the system's table.
std::string_view get_content_type(std::string_view path);

// Where Debian's media-types package keeps the system's table.
inline constexpr std::string_view system_media_types_path = "/etc/mime.types";

// A media-types table: extension (without dot, case-sensitive) -> media type.
struct MediaTypes {
  // The file the table was read from; empty when none could be read.
  std::string source;
  std::map<std::string, std::string, std::less<>> types;

  bool loaded() const { return !source.empty(); }
  std::size_t size() const { return types.size(); }
  // The type listed for exactly this extension, if any.
  std::optional<std::string_view> find(std::string_view extension) const;
};

// Parses text in the mime.types format: per line a media type followed by
// its extensions, separated by spaces or tabs; a word that starts with "#"
// ends the line (comments). An extension listed twice keeps its first type.
// A line whose type is not "name/name" in visible ASCII is skipped, since the
// type is sent in a response head.
MediaTypes parse_media_types(std::string_view text);

// The table in the file at `path`, with `source` set to the path; an empty
// table (loaded() false) when the file is missing, a directory or unreadable.
MediaTypes load_media_types(const std::string& path);

// The table of system_media_types_path, read on first use (thread-safe), then
// read-only.
const MediaTypes& MEDIA_TYPES();

// Content type of a path: the built-in table (get_content_type) for its
// eighteen extensions, else `table` for the extension after the last dot of
// the file name, else "text/plain". Both are matched exactly, case-sensitive.
std::string_view get_content_type(std::string_view path, const MediaTypes& table);

// Content types the configuration sets: extension (without dot,
// case-sensitive) -> the whole Content-Type value.
using MediaTypeOverrides = std::map<std::string, std::string, std::less<>>;

// Whether `value` can be sent as a Content-Type: "type/subtype" of token
// characters, then optionally parameters after ";" of visible ASCII and
// spaces ("text/plain; charset=utf-8").
bool is_content_type_value(std::string_view value);

// Content type of a path: `overrides` for the extension after the last dot
// of the file name, else get_content_type(path, table).
std::string_view get_content_type(std::string_view path, const MediaTypes& table,
                                  const MediaTypeOverrides& overrides);

// For the start-up log: "<path> (<N> extensions)" or "built-in table only".
std::string describe_media_types(const MediaTypes& table);

}  // namespace tolvar
