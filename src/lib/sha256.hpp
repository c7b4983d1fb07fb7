#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace tolvar {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces (a file read in chunks).
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything given, as 64 lower-case hexadecimal digits. The
  // object is used up.
  std::string finish_hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace tolvar
