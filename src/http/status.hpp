#pragma once

#include <cstdint>
#include <string_view>

namespace tolvar {

// "NNN Reason" for every status the server answers with; throws
// std::logic_error "Unknown Status: N" for any other code.
std::string_view status_text(std::uint16_t code);

}  // namespace tolvar
