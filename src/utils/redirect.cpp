/*
 * Builds redirect answers by moving the location and the caller's fields into one list, reserved
 * up front so that adding Location forces no second allocation.
 */
#include "utils/redirect.hpp"

namespace tolvar {

Response get_redirect_response(bool permanent, std::string location,
                               std::vector<HeaderField> base_headers) {
  Response response{permanent ? std::uint16_t{301} : std::uint16_t{302}, {}, {}};
  response.fields.reserve(base_headers.size() + 1);
  response.fields.push_back({"Location", std::move(location)});
  for (HeaderField& field : base_headers) response.fields.push_back(std::move(field));
  return response;
}

}  // namespace tolvar
