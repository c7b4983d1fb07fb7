#pragma once

#include <string_view>

namespace tolvar {

// Whether a configured text can be sent as it is inside a line of a response
// head: it holds no byte below 0x20 (TAB, CR and LF included) and no DEL
// (0x7F). A CR or LF would end the line early and let the text forge further
// header lines; the other control bytes are not allowed in a field value.
bool fits_in_head_line(std::string_view text);

}  // namespace tolvar
