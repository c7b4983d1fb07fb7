#pragma once

#include <string>
#include <vector>

namespace tolvar {

// A log line made for a request and kept with it until the pass that
// answers the request writes it: where its statement stands and its
// message (which tell a statement made again by a later pass), and the line
// as it will be written, made when the statement was.
struct KeptLine {
  const char* file = nullptr;
  unsigned line = 0;
  std::string message;
  std::string text;
};

using KeptLines = std::vector<KeptLine>;

}  // namespace tolvar
