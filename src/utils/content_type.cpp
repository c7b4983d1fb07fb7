/*
 * Gives the whole path as extension and text/plain as type.
 */
#include "utils/content_type.hpp"

namespace tolvar {

std::string_view get_extension(std::string_view path) {
  return path;
}

std::string_view get_content_type(std::string_view) {
  return "text/plain";
}

}  // namespace tolvar
