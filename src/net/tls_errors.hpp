#pragma once

#include <string>

namespace tolvar {

// Takes every entry of this thread's OpenSSL error queue, oldest first, as one
// line of text ("error:...; error:..."), leaving the queue empty. Empty when
// the queue was empty.
std::string take_openssl_errors();

}  // namespace tolvar
