/*
 * Screens configured text byte by byte; empty text passes.
 */
#include "config/head_text.hpp"

#include <algorithm>

namespace tolvar {

bool fits_in_head_line(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace tolvar
