#pragma once

#include <string_view>

namespace tolvar {

// Whether a request field (If-None-Match, If-Range) is exactly the strong tag
// the ETag line gives a document of this hash: the hash in double quotes.
inline bool is_quoted_tag(std::string_view field, std::string_view hash) {
  return field.size() == hash.size() + 2 && field.front() == '"' && field.back() == '"' &&
         field.substr(1, hash.size()) == hash;
}

}  // namespace tolvar
