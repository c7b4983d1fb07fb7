/*
 * Checks UTF-8 validation and the decoding that puts U+FFFD in place of ill-formed bytes. One
 * table serves three tests: the decoded text, the verdict on the input, and the verdict on the
 * decoder's own output. The last test covers a request cut inside a character.
 */
#include "lib/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar {
namespace {

// U+FFFD as UTF-8.
const std::string R = "\xEF\xBF\xBD";

struct Case {
  std::string name;
  std::string input;
  std::string expected;
  // Agrees with the other fields: a valid input comes out unchanged, an invalid one does not.
  bool valid;
};

const std::vector<Case>& cases() {
  // Built on the first call, which comes from a running test, so R is already initialised. A
  // started character that breaks off gives one replacement for all its bytes, so E2 82 before "A"
  // gives one. Bytes that cannot begin or go on with a character give one each: ED may not be
  // followed by A0, so ED A0 80 gives three.
  static const std::vector<Case> table = {
      {"empty", "", "", true},
      {"ascii", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n", true},
      {"nul_bytes_kept", std::string("a\0b\0", 4), std::string("a\0b\0", 4), true},
      {"two_byte", "caf\xC3\xA9", "caf\xC3\xA9", true},
      {"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC", true},
      {"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},
      {"lone_continuation", "a\x80z", "a" + R + "z", false},
      {"two_continuations", "\x80\xBF", R + R, false},
      {"overlong_slash", "\xC0\xAF", R + R, false},
      {"c1_lead", "\xC1\xBF", R + R, false},
      {"overlong_three_byte", "\xE0\x80\xAF", R + R + R, false},
      {"overlong_four_byte", "\xF0\x80\x80", R + R + R, false},
      {"surrogate", "\xED\xA0\x80", R + R + R, false},
      {"above_max", "\xF4\x90\x80\x80", R + R + R + R, false},
      {"f5_lead", "\xF5\x80", R + R, false},
      {"ff_byte", "\xFF", R, false},
      {"truncated_two_byte_at_end", "ab\xC3", "ab" + R, false},
      {"truncated_three_byte_at_end", "\xE1\x80", R, false},
      {"truncated_four_byte_at_end", "\xF0\x9F\x98", R, false},
      {"truncated_then_ascii",
       "\xE2\x82"
       "A",
       R + "A", false},
      {"truncated_then_lead", "\xE2\x82\xC3\xA9", R + "\xC3\xA9", false},
      {"truncated_then_nul", std::string("\xF0\x9F\0", 3), R + std::string(1, '\0'), false},
      // The example of the Unicode Standard for maximal subparts.
      {"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d", false},
  };
  return table;
}

TEST(Utf8, DecodesWithMaximalSubpartReplacement) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_with_replacement(c.input), c.expected);
  }
}

TEST(Utf8, TellsWellFormedFromIllFormed) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
  }
}

TEST(Utf8, ReplacementOutputIsAlwaysWellFormed) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_with_replacement(c.input)));
  }
}

TEST(Utf8, RequestCutInsideACharacterEndsInReplacement) {
  // The request has 1024 bytes and the cut drops the last, leaving E2 82: an unfinished character,
  // hence a single replacement.
  const std::string request = std::string(1021, 'x') + "\xE2\x82\xAC";
  const std::string cut = request.substr(0, 1023);
  EXPECT_EQ(decode_utf8_with_replacement(cut), std::string(1021, 'x') + R);
}

}  // namespace
}  // namespace tolvar
