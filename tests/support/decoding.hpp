#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::test {

// `bytes` decoded from `coding` ("br", "gzip" or "zstd") with the coding's
// own library, or nullopt when they are not a whole, valid stream of it.
std::optional<std::string> decode(std::string_view bytes, std::string_view coding);

}  // namespace tolvar::test
