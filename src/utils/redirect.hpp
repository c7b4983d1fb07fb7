#pragma once

#include <string>
#include <vector>

#include "utils/response.hpp"

namespace tolvar {

// 301 (permanent) or 302 with Location <location> first, then the base
// fields; empty body. The location is used unchanged.
Response get_redirect_response(bool permanent, std::string location,
                               std::vector<HeaderField> base_headers);

}  // namespace tolvar
