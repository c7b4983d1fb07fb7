#pragma once

#include <string_view>

namespace tolvar {

// The text after the last "." of the whole path (a dot in a directory name
// counts too), or the whole path when it has no dot.
std::string_view get_extension(std::string_view path);

// Content type by extension (exact, case-sensitive); "text/plain" otherwise.
std::string_view get_content_type(std::string_view path);

}  // namespace tolvar
