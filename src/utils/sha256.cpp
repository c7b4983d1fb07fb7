#include "utils/sha256.hpp"

namespace tolvar {

std::string sha256_hex(std::string_view) {
  return {};
}

}  // namespace tolvar
