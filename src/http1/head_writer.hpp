#pragma once

#include <string>
#include <string_view>

#include "connection/keeping.hpp"
#include "http/response.hpp"

namespace tolvar {

// The head of `response` as it goes on the wire: "HTTP/1.1 " and the status
// text, then every field as "Name: value", each line ending in CR LF, then
// CR LF. The connection's own line is the writer's, not the answer's:
// "Connection: keep-alive" when the connection is kept, "Connection: close"
// otherwise, after the answer's Date field (or Server, or first).
std::string write_head(const Response& response, Persistence persistence = Persistence::close);

}  // namespace tolvar
