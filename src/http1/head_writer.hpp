#pragma once

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace tolvar {

// What a connection does after an answer, as its Connection line says.
enum class Persistence {
  close,       // the answer is the connection's last
  keep_alive,  // the connection waits for the next request
};

// The head of `response` as it goes on the wire: "HTTP/1.1 " and the status
// text, then every field as "Name: value", each line ending in CR LF, then
// CR LF. The Connection field says "keep-alive" when the connection is kept,
// its own value otherwise.
std::string write_head(const Response& response, Persistence persistence = Persistence::close);

}  // namespace tolvar
