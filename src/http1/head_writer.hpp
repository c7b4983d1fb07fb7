#pragma once

#include <string>
#include <string_view>

#include "connection/keeping.hpp"
#include "http/response.hpp"

namespace tolvar {

// The head of `response` as it goes on the wire: "HTTP/1.1 " and the status
// text, then every field as "Name: value", each line ending in CR LF, then
// CR LF. The Connection field says "keep-alive" when the connection is kept,
// its own value otherwise.
std::string write_head(const Response& response, Persistence persistence = Persistence::close);

}  // namespace tolvar
