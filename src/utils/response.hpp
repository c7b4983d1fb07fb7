#pragma once

#include <string>

namespace tolvar {

// One complete answer: the head (status line, header lines, empty line) and
// the body bytes, written in that order.
struct Response {
  std::string head;
  std::string body;
};

}  // namespace tolvar
