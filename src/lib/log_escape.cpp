/*
 * Rewrites text so that it stays on one log line and shows what it holds. A single pass copies
 * printable ASCII and well-formed UTF-8, and replaces control characters, bidirectional controls
 * and malformed bytes with visible escapes. The variant for client text shortens first and escapes
 * second, so the limit counts input bytes and no escape is cut in half.
 */
#include "lib/log_escape.hpp"

#include <array>
#include <cstdint>

namespace tolvar {

namespace {

void append_hex(std::string& out, unsigned value) {
  constexpr std::array<char, 16> digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out += "\\x";
  out += digits[(value >> 4) & 0xF];
  out += digits[value & 0xF];
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  // Needs at least one byte of text, as the first is read before any length check.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    // The narrower ranges for the second byte rule out overlong forms (E0, F0), surrogates (ED)
    // and values above U+10FFFF (F4). C0 and C1 match no branch because they could only start
    // overlong ASCII.
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Whether the well-formed sequence of `length` bytes at the start of `text`
// is a bidirectional control: U+202A..U+202E (E2 80 AA..AE) or
// U+2066..U+2069 (E2 81 A6..A9).
bool is_bidi_control(std::string_view text, std::size_t length) {
  if (length != 3 || static_cast<std::uint8_t>(text[0]) != 0xE2) return false;
  const auto second = static_cast<std::uint8_t>(text[1]);
  const auto third = static_cast<std::uint8_t>(text[2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// Where to cut `text` so that its first `limit` bytes or fewer stay: at
// `limit`, or before a well-formed character that straddles it.
std::size_t cut_position(std::string_view text, std::size_t limit) {
  // A character has at most four bytes, so one that straddles the limit starts at most three bytes
  // before it. With 61 62 E2 82 AC and limit 4, offset 3 starts no character, offset 2 starts one
  // of three bytes where only two fit, and the cut falls at 2.
  for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
    const std::size_t start = limit - back;
    if (utf8_sequence_length(text.substr(start)) > back) return start;
  }
  return limit;
}

}  // namespace

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        // Doubled so that a backslash in the text cannot be taken for the start of an escape.
        case '\\':
          out += "\\\\";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_hex(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text.substr(i));
    // Only this one byte is consumed, so a valid character right after it is kept: FF 41 becomes
    // \xff followed by A.
    if (length == 0) {
      append_hex(out, c);
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
      // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
      append_hex(out, static_cast<std::uint8_t>(text[i + 1]));
      i += 2;
    } else if (is_bidi_control(text.substr(i), length)) {
      for (std::size_t k = 0; k < length; ++k) {
        append_hex(out, static_cast<std::uint8_t>(text[i + k]));
      }
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string escape_client_text_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return escape_for_log(text);
  const std::size_t cut = cut_position(text, limit);
  return escape_for_log(text.substr(0, cut)) + " ... (" + std::to_string(text.size() - cut) +
         " more bytes)";
}

}  // namespace tolvar
