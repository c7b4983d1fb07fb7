#pragma once

#include <string_view>

#include "config/config.hpp"
#include "utils/clock.hpp"
#include "utils/response.hpp"

namespace tolvar {

// Turns the bytes received for one request into one complete response. Only
// the bytes given are decoded, whatever their length. `default_port` ("80" or
// "443") completes a Host that names no port. Never throws.
Response handle_request(std::string_view bytes, std::string_view default_port, const Config& config,
                        const Clock& clock);

// The same with CONFIG and the system clock.
Response handle_request(std::string_view bytes, std::string_view default_port);

}  // namespace tolvar
