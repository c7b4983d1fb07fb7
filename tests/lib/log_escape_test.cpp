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
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_for_log(c.input), c.expected);
  }
}

TEST(LogEscape, EscapedTextIsOneLineWithoutControls) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string escaped = escape_for_log(every_byte);
  for (const char c : escaped) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "control byte " << static_cast<int>(byte);
  }
}

}  // namespace
}  // namespace tolvar
