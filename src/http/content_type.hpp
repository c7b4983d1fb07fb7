#pragma once

#include <optional>
#include <string_view>

namespace tolvar {

// The text after the last "." of the whole path (a dot in a directory name
// counts too), or the whole path when it has no dot.
std::string_view get_extension(std::string_view path);

// The type of the built-in table (eighteen extensions) for exactly this
// extension (case-sensitive), if it is one of them.
std::optional<std::string_view> find_builtin_content_type(std::string_view extension);

// Content type by extension from the built-in table only (exact,
// case-sensitive); "text/plain" otherwise. get_content_type(path, table) in
// utils/media_types.hpp adds the system's table.
std::string_view get_content_type(std::string_view path);

}  // namespace tolvar
