/*
 * Checks how text is made fit for a log line: controls, invalid UTF-8 and bidi controls become
 * visible escapes, while other characters pass through. Two tables give exact input and output,
 * one for plain escaping and one for client text, which is first cut to a byte limit and gets a
 * marker telling how many bytes were left out. The remaining tests feed many byte values and check
 * properties instead of exact text: a bound on the size and the absence of raw control bytes.
 */
#include "lib/log_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar {
namespace {

struct EscapeCase {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(LogEscape, EscapesControlsAndInvalidBytesAndKeepsOtherText) {
  // Three kinds of escape meet here. A C1 control is decoded first and written as one escape of
  // its code point, so the bytes C2 85 give \x85; a bidi control is written byte by byte, so
  // U+202E gives \xe2\x80\xae; an invalid sequence is also written byte by byte. Literals are
  // split before a hex digit, as in "\x85" "b", because a hex escape takes in every hex digit that
  // follows it.
  const std::vector<EscapeCase> cases = {
      {"plain text", "GET /index.html HTTP/1.1", "GET /index.html HTTP/1.1"},
      {"empty", "", ""},
      {"backslash", "a\\b", "a\\\\b"},
      {"carriage return", "a\rb", "a\\rb"},
      {"line feed", "a\nb", "a\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"request head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"other C0 control", "\x01\x1f", "\\x01\\x1f"},
      {"escape", "\x1b[31mred", "\\x1b[31mred"},
      {"vertical tab and form feed", "\x0b\x0c", "\\x0b\\x0c"},
      {"DEL", "\x7f", "\\x7f"},
      {"space and tilde stay", " ~", " ~"},
      {"C1 control U+0080", "\xc2\x80", "\\x80"},
      {"C1 control U+0085",
       "a\xc2\x85"
       "b",
       "a\\x85b"},
      {"C1 control U+009B (CSI)",
       "\xc2\x9b"
       "31m",
       "\\x9b31m"},
      {"C1 control U+009F", "\xc2\x9f", "\\x9f"},
      {"U+00A0 stays", "\xc2\xa0", "\xc2\xa0"},
      {"invalid byte 0xFF",
       "a\xff"
       "b",
       "a\\xffb"},
      {"lone continuation byte", "\x80", "\\x80"},
      {"overlong encoding", "\xc0\xaf", "\\xc0\\xaf"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"truncated sequence at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"truncated sequence before ASCII", "\xe2\x82x", "\\xe2\\x82x"},
      {"two-byte character stays", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte character stays", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte character stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"U+FFFD stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"line separator U+2028 stays", "\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"LRE U+202A", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
      {"RLE U+202B", "\xe2\x80\xab", "\\xe2\\x80\\xab"},
      {"PDF U+202C", "\xe2\x80\xac", "\\xe2\\x80\\xac"},
      {"LRO U+202D", "\xe2\x80\xad", "\\xe2\\x80\\xad"},
      {"RLO U+202E amid text",
       "/a\xe2\x80\xae"
       "lmth.exe",
       "/a\\xe2\\x80\\xaelmth.exe"},
      {"LRI U+2066", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
      {"RLI U+2067", "\xe2\x81\xa7", "\\xe2\\x81\\xa7"},
      {"FSI U+2068", "\xe2\x81\xa8", "\\xe2\\x81\\xa8"},
      {"PDI U+2069", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
      {"U+2029 before the bidi controls stays", "\xe2\x80\xa9", "\xe2\x80\xa9"},
      {"U+202F after them stays", "\xe2\x80\xaf", "\xe2\x80\xaf"},
      {"U+2065 before the isolates stays", "\xe2\x81\xa5", "\xe2\x81\xa5"},
      {"U+206A after the isolates stays", "\xe2\x81\xaa", "\xe2\x81\xaa"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_for_log(c.input), c.expected);
  }
}

// Client text is cut to max_logged_request_bytes (1024) before it is
// escaped; a character is never split, invalid bytes are cut anywhere.
TEST(LogEscape, ClientTextIsCappedAtACharacterBoundaryThenEscaped) {
  // The rows below spell out lengths and leftover counts worked out for 1024, so a changed limit
  // stops the test here instead of failing row by row.
  ASSERT_EQ(max_logged_request_bytes, 1024u);
  const std::string a1020(1020, 'a');
  const std::string a1022(1022, 'a');
  const std::string a1023(1023, 'a');
  const std::string a1024(1024, 'a');
  std::string x01_escaped;
  // One input byte becomes four characters, so 1024 bytes come out as 4096: the limit counts bytes
  // before escaping, not after.
  for (int i = 0; i < 1024; ++i) x01_escaped += "\\x01";
  std::string x80_escaped;
  for (int i = 0; i < 1024; ++i) x80_escaped += "\\x80";
  std::string lf_escaped;
  for (int i = 0; i < 1024; ++i) lf_escaped += "\\n";
  // The marker counts input bytes not shown, including those of a character left out whole. With
  // 1023 letters, a two-byte character and ten more letters the input has 1035 bytes; the
  // character would end at 1025, so the cut falls back to 1023 and 12 bytes remain. An incomplete
  // sequence gets no such care: 1023 letters and E2 82 x are cut at 1024, which shows \xe2 and
  // leaves 2.
  const std::vector<EscapeCase> cases = {
      {"empty", "", ""},
      {"short text is only escaped", "GET /\x1b[2J", "GET /\\x1b[2J"},
      {"exactly 1024 ASCII bytes: no marker", a1024, a1024},
      {"1025 ASCII bytes", a1024 + "b", a1024 + " ... (1 more bytes)"},
      {"8 KiB of ASCII", std::string(8192, 'a'), a1024 + " ... (7168 more bytes)"},
      {"8 KiB of 0x01: escaped after the cut", std::string(8192, '\x01'),
       x01_escaped + " ... (7168 more bytes)"},
      {"exactly 1024 line feeds: all escaped, no marker", std::string(1024, '\n'), lf_escaped},
      {"two-byte character across the cut is left out whole", a1023 + "\xc3\xa9" + "bbbbbbbbbb",
       a1023 + " ... (12 more bytes)"},
      {"two-byte character ending at 1024 stays", a1022 + "\xc3\xa9" + "b",
       a1022 + "\xc3\xa9 ... (1 more bytes)"},
      {"three-byte character, two bytes before the cut", a1022 + "\xe2\x82\xac" + "x",
       a1022 + " ... (4 more bytes)"},
      {"three-byte character, one byte before the cut", a1023 + "\xe2\x82\xac",
       a1023 + " ... (3 more bytes)"},
      {"four-byte character ending at 1024: exactly 1024, no marker", a1020 + "\xf0\x9f\x98\x80",
       a1020 + "\xf0\x9f\x98\x80"},
      {"four-byte character across the cut", std::string(1021, 'a') + "\xf0\x9f\x98\x80" + "z",
       std::string(1021, 'a') + " ... (5 more bytes)"},
      {"bidi control across the cut is left out whole", a1022 + "\xe2\x80\xae" + "x",
       a1022 + " ... (4 more bytes)"},
      {"bidi control before the cut is escaped", std::string(1021, 'a') + "\xe2\x80\xae" + "xy",
       std::string(1021, 'a') + "\\xe2\\x80\\xae ... (2 more bytes)"},
      {"invalid bytes are cut at 1024", std::string(2000, '\x80'),
       x80_escaped + " ... (976 more bytes)"},
      {"truncated sequence at the cut is cut like invalid bytes", a1023 + "\xe2\x82" + "x",
       a1023 + "\\xe2 ... (2 more bytes)"},
      {"overlong encoding at the cut is cut like invalid bytes", a1023 + "\xc0\xaf",
       a1023 + "\\xc0 ... (1 more bytes)"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_client_text_for_log(c.input), c.expected);
  }
}

TEST(LogEscape, ClientTextCapTakesAnyLimit) {
  EXPECT_EQ(escape_client_text_for_log("abcdef", 3), "abc ... (3 more bytes)");
  EXPECT_EQ(escape_client_text_for_log("abc", 3), "abc");
  // The two-byte character does not fit into one byte, so nothing is kept and the marker counts
  // both bytes.
  EXPECT_EQ(escape_client_text_for_log("\xc3\xa9", 1), " ... (2 more bytes)");
  EXPECT_EQ(escape_client_text_for_log("ab", 0), " ... (2 more bytes)");
}

// Whatever 8 KiB a client sends, the escaped text stays near 4 KiB.
TEST(LogEscape, CappedClientTextIsBoundedForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    const std::string escaped = escape_client_text_for_log(std::string(8192, static_cast<char>(b)));
    // The worst case is four characters for each of the 1024 kept bytes, 4096 in all. The 40
    // leaves room for the marker, here " ... (7168 more bytes)" with 22 characters.
    EXPECT_LE(escaped.size(), 4 * max_logged_request_bytes + 40);
  }
  std::string bidi;
  while (bidi.size() < 8192) bidi += "\xe2\x80\xae";
  // Each three-byte control grows to twelve characters, the same factor of four. The cut keeps 341
  // whole controls, 1023 bytes, since one more would pass 1024; that gives 4092 characters before
  // the marker.
  EXPECT_LE(escape_client_text_for_log(bidi).size(), 4 * max_logged_request_bytes + 40);
}

TEST(LogEscape, EscapedTextIsOneLineWithoutControls) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string escaped = escape_for_log(every_byte);
  for (const char c : escaped) {
    // char may be signed, and then bytes from 0x80 up would be negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "control byte " << static_cast<int>(byte);
  }
}

}  // namespace
}  // namespace tolvar
