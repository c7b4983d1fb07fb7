#include "utils/redirect.hpp"

namespace tolvar {

Response get_redirect_response(bool, std::string, std::string) {
  return {};
}

}  // namespace tolvar
