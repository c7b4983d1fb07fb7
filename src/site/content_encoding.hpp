#pragma once

#include <string_view>
#include <vector>

namespace tolvar {

// A content coding the server can send, from a precompressed sibling file or
// made itself: its name in Content-Encoding and the suffix of a sibling
// beside the document (siblings are looked for as .br and .gz alone).
struct PrecompressedCoding {
  std::string_view name;
  std::string_view suffix;

  bool operator==(const PrecompressedCoding&) const = default;
};

inline constexpr PrecompressedCoding brotli_coding{"br", ".br"};
inline constexpr PrecompressedCoding gzip_coding{"gzip", ".gz"};
inline constexpr PrecompressedCoding zstd_coding{"zstd", ".zst"};

// The codings an Accept-Encoding value accepts, best first: a higher weight
// first, then brotli, zstd, gzip at equal weight. A coding is
// accepted when it is listed (names in any letter case; "x-gzip" is gzip) or
// "*" is, with a weight above zero; its own entry decides over "*". A weight
// that cannot be read refuses, so a client is never sent what it may not
// decode. An empty value accepts none.
std::vector<PrecompressedCoding> accepted_codings(std::string_view accept_encoding);

}  // namespace tolvar
