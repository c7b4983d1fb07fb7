#pragma once

#include <string>
#include <string_view>

namespace tolvar {

// Decodes bytes as UTF-8, replacing every maximal ill-formed subpart with
// U+FFFD (Unicode's "maximal subparts" practice); all other bytes, NUL
// included, are kept.
std::string decode_utf8_with_replacement(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tolvar
