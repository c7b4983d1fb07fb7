#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// Standard alphabet (RFC 4648), always padded.
std::string base64_encode(std::string_view bytes);

// Strict decoding: standard alphabet only, padding present and correct, zero
// leftover bits, no white space. Anything else: nullopt.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tolvar
