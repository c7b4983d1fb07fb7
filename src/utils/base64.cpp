/*
 * Encodes any input to an empty string and decodes to nullopt.
 */
#include "utils/base64.hpp"

namespace tolvar {

std::string base64_encode(std::string_view) {
  return {};
}

std::optional<std::string> base64_decode(std::string_view) {
  return std::nullopt;
}

}  // namespace tolvar
