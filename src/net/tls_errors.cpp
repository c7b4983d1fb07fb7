/*
 * Drains the calling thread's OpenSSL error queue into one line of text, so that no old entry is
 * left behind to be mistaken for the failure of a later call.
 */
#include "net/tls_errors.hpp"

#include <openssl/err.h>

#include <array>

namespace tolvar {

std::string take_openssl_errors() {
  std::string text;
  const char* file = nullptr;
  int line = 0;
  const char* function = nullptr;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags)) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
    if (function != nullptr && *function != '\0') {
      text += " in ";
      text += function;
    }
    // `data` is readable text only when ERR_TXT_STRING is set.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
      text += " (";
      text += data;
      text += ")";
    }
  }
  return text;
}

}  // namespace tolvar
