#include "config/startup_warnings.hpp"

namespace tolvar {

std::vector<std::string> startup_warnings(const Config& config) {
  return config.warnings;
}

}  // namespace tolvar
