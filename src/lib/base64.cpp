#include "lib/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace tolvar {

namespace {

// OpenSSL's block functions take int lengths; long inputs go through in
// pieces that keep the 3-byte / 4-character grouping.
constexpr std::size_t encode_piece_bytes = 3 * 1024 * 1024;
constexpr std::size_t decode_piece_chars = 4 * 1024 * 1024;

const unsigned char* as_bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

void append_encoded(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // EVP_EncodeBlock writes a terminating NUL after the text.
  out.resize(start + 4 * ((bytes.size() + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                      as_bytes(bytes), static_cast<int>(bytes.size()));
  out.resize(start + static_cast<std::size_t>(written));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3) + 1);
  for (std::size_t pos = 0; pos < bytes.size(); pos += encode_piece_bytes) {
    append_encoded(out, bytes.substr(pos, encode_piece_bytes));
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t pos = 0; pos < text.size(); pos += decode_piece_chars) {
    const std::string_view piece = text.substr(pos, decode_piece_chars);
    const std::size_t start = out.size();
    out.resize(start + piece.size() / 4 * 3);
    // Lenient: it skips white space at either end and turns padding into zero
    // bytes. Its result is only kept when encoding it gives back the exact
    // input, which rules out everything that is not canonical Base64.
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                        as_bytes(piece), static_cast<int>(piece.size()));
    if (decoded < 0) return std::nullopt;
    const std::size_t padding =
        std::min<std::size_t>(2, piece.size() - piece.find_last_not_of('=') - 1);
    const std::size_t length = static_cast<std::size_t>(decoded);
    if (padding > length) return std::nullopt;
    if (padding > 0 && pos + piece.size() < text.size()) return std::nullopt;
    out.resize(start + length - padding);
    std::string again;
    append_encoded(again, std::string_view(out).substr(start));
    if (again != piece) return std::nullopt;
  }
  return out;
}

}  // namespace tolvar
