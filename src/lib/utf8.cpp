#include "lib/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace tolvar {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// How much of the sequence at `pos` is well-formed: `length` bytes make one
// complete character when `complete`; otherwise the first `length` bytes
// (at least one) are the maximal ill-formed subpart to replace.
struct Sequence {
  std::size_t length;
  bool complete;
};

Sequence scan_sequence(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t first = byte(pos);
  if (first < 0x80) return {1, true};

  std::size_t length = 0;
  std::uint8_t low = 0x80;  // allowed range of the second byte
  std::uint8_t high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // no overlong forms
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;   // no overlong forms
    if (first == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};  // continuation byte or a byte that never starts a character
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= bytes.size()) return {i, false};
    const std::uint8_t next = byte(pos + i);
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return {i, false};
  }
  return {length, true};
}

}  // namespace

std::string decode_utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Copy a run of ASCII at once; it is the common case.
    std::size_t end = pos;
    while (end < bytes.size() && static_cast<std::uint8_t>(bytes[end]) < 0x80) ++end;
    out.append(bytes.substr(pos, end - pos));
    pos = end;
    if (pos == bytes.size()) break;

    const Sequence sequence = scan_sequence(bytes, pos);
    if (sequence.complete) {
      out.append(bytes.substr(pos, sequence.length));
    } else {
      out.append(replacement);
    }
    pos += sequence.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Sequence sequence = scan_sequence(bytes, pos);
    if (!sequence.complete) return false;
    pos += sequence.length;
  }
  return true;
}

}  // namespace tolvar
