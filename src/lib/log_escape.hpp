#pragma once

#include <string>
#include <string_view>

namespace tolvar {

// Makes text that came from a client safe for one log line: backslash, CR,
// LF and tab become \\ \r \n \t; other C0 controls, DEL and the C1 controls
// U+0080..U+009F become \xNN (the code point); bytes that are not valid UTF-8
// become \xNN (the byte). All other UTF-8 is kept, so a client can neither
// forge log lines nor send terminal escape sequences.
std::string escape_for_log(std::string_view text);

}  // namespace tolvar
