#pragma once

#include <regex>

namespace tolvar::test {

// One line of the Combined Log Format as log analysers read it, strictly,
// without its line feed: client, "-", user, [time with offset], the quoted
// request line, status, bytes or "-", quoted referer and user agent. Inside
// a quoted field only printable ASCII other than '"' and '\' stands as it
// is; everything else must be a \xNN escape. Groups: 1 client, 2 user,
// 3 time, 4 request line, 5 status, 6 bytes, 7 referer, 8 user agent.
inline const std::regex& combined_log_line() {
  static const std::regex line(
      R"re(^(\S+) - (\S+) \[(\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})\] )re"
      R"re("((?:[ !#-\[\]-~]|\\x[0-9A-F]{2})*)" (\d{3}) (\d+|-) )re"
      R"re("((?:[ !#-\[\]-~]|\\x[0-9A-F]{2})*)" "((?:[ !#-\[\]-~]|\\x[0-9A-F]{2})*)"$)re");
  return line;
}

}  // namespace tolvar::test
