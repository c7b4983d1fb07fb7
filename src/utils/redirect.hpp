#pragma once

#include <string>

#include "utils/response.hpp"

namespace tolvar {

// 301 (permanent) or 302 with "Location: <location>" and the base block; empty
// body. The location is used unchanged.
Response get_redirect_response(bool permanent, std::string location, std::string base_headers);

}  // namespace tolvar
