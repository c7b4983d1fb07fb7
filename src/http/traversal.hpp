#pragma once

#include <string_view>

namespace tolvar {

// Whether a request target looks like a traversal attempt: any ".." or two or
// more non-overlapping "//". Percent escapes are not decoded.
bool intrusion_try_detected(std::string_view text);

}  // namespace tolvar
