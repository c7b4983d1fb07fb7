#pragma once

#include <cstdint>
#include <string_view>

#include "lib/clock.hpp"

namespace tolvar {

// What a Range header asks of a document of a given length.
struct RangeDecision {
  enum class Kind {
    whole,          // no range, several ranges or one that does not parse: 200
    unsatisfiable,  // starts at or beyond the end (or "-0", or an empty document): 416
    slice,          // 206 with bytes first..last
  };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Reads one range of RFC 9110 14.1: "bytes=a-b", "bytes=a-" or "bytes=-n"
// (the unit in any letter case, spaces around the range allowed). The last
// position is clamped to the end; a suffix longer than the document means
// all of it. Several ranges, a last position before the first, or anything
// else are answered with the whole document, as the RFC allows.
RangeDecision decide_range(std::string_view range, std::uint64_t length);

}  // namespace tolvar
