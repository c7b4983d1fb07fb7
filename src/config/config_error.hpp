#pragma once

#include <stdexcept>

namespace tolvar {

// A fatal configuration error. The message is complete and names the file (or
// the command line) and the key or option at fault; start-up prints it to
// standard error and exits with status 1.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tolvar
