/*
 * Hashes a byte string in one OpenSSL call and spells the digest in lowercase hex, high half of
 * each byte first. SHA-256's 32 bytes give 64 characters; a failed call throws.
 */
#include "utils/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace tolvar {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  constexpr std::string_view digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace tolvar
