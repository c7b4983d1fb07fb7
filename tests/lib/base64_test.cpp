/*
 * Checks base64_encode and base64_decode against one table of known pairs read in both directions,
 * then by round trips over many lengths, and last with texts the decoder must refuse. Together
 * they demand a strict decoder: one accepted text for each byte string, with full padding.
 */
#include "lib/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar {
namespace {

struct Case {
  std::string name;
  std::string bytes;
  std::string text;
};

// Built on first use and shared by both directions. Entries with zero bytes give their length,
// since a literal alone would end at the first NUL.
const std::vector<Case>& known_pairs() {
  static const std::vector<Case> cases = {
      {"empty", "", ""},
      {"f", "f", "Zg=="},
      {"fo", "fo", "Zm8="},
      {"foo", "foo", "Zm9v"},
      {"foob", "foob", "Zm9vYg=="},
      {"fooba", "fooba", "Zm9vYmE="},
      {"foobar", "foobar", "Zm9vYmFy"},
      {"credentials", "user:pass", "dXNlcjpwYXNz"},
      {"one_zero_byte", std::string(1, '\0'), "AA=="},
      {"two_zero_bytes", std::string(2, '\0'), "AAA="},
      {"plus_and_slash", "\xFB\xFF\xBF", "+/+/"},
      {"binary", std::string("\x00\xFF\xFE", 3), "AP/+"},
      {"utf8", "p\xC3\xA4ss", "cMOkc3M="},
  };
  return cases;
}

TEST(Base64, EncodesWithPadding) {
  for (const auto& c : known_pairs()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
  }
}

TEST(Base64, DecodesCanonicalText) {
  for (const auto& c : known_pairs()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t length = 0; length <= all.size(); ++length) {
    SCOPED_TRACE(length);
    // Takes the last bytes of the 256, so length 1 is 0xFF and the full length covers every byte
    // value.
    const std::string bytes = all.substr(all.size() - length);
    const std::string text = base64_encode(bytes);
    // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 = 2
    // groups, so 8.
    EXPECT_EQ(text.size(), 4 * ((length + 2) / 3));
    EXPECT_EQ(base64_decode(text), bytes);
  }
}

TEST(Base64, RefusesAnythingNotCanonical) {
  struct Reject {
    std::string name;
    std::string text;
  };
  // The leftover-bits cases have proper length and padding. In "QR==" R is 17, binary 010001,
  // whose last four bits belong to no byte and must be zero; "QQ==" is the accepted form.
  const std::vector<Reject> cases = {
      {"missing_padding_two", "Zg"},
      {"missing_padding_one", "Zm8"},
      {"short_padding", "Zg="},
      {"missing_padding_long", "Zm9vYg"},
      {"bad_char", "Zm9v!g=="},
      {"url_alphabet", "-_8="},
      {"leftover_bits_one_byte", "QR=="},
      {"leftover_bits_two_bytes", "Zm9="},
      {"leading_space", " Zm9v"},
      {"trailing_space", "Zm9v "},
      {"inner_space", "Zm 9v"},
      {"trailing_newline", "Zm9v\n"},
      {"trailing_crlf", "Zm9v\r\n"},
      {"leading_tab", "\tZm9v"},
      {"padding_in_the_middle", "Zg==Zg=="},
      {"three_pad_chars", "Z==="},
      {"only_padding", "===="},
      {"padding_first", "=Zg="},
      {"char_after_padding", "Zg=a"},
      {"nul_inside", std::string("Zm9v\0AAA", 8)},
      {"non_ascii", "Zm9v\xC3\xA4=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusal is nullopt, distinct from the empty string that empty text decodes to.
    EXPECT_EQ(base64_decode(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace tolvar
