/*
 * Answers false for any text, without looking at it.
 */
#include "utils/traversal.hpp"

namespace tolvar {

bool intrusion_try_detected(std::string_view) {
  return false;
}

}  // namespace tolvar
