/*
 * Copies bytes unchanged when decoding and reports any input as valid.
 */
#include "utils/utf8.hpp"

namespace tolvar {

std::string decode_utf8_with_replacement(std::string_view bytes) {
  return std::string(bytes);
}

bool is_valid_utf8(std::string_view) {
  return true;
}

}  // namespace tolvar
