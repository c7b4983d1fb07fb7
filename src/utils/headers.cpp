#include "utils/headers.hpp"

namespace tolvar {

std::string get_base_headers(TimePoint) {
  return {};
}

std::string get_base_headers() {
  return get_base_headers(system_now());
}

ResponseHeaders get_response_headers(std::string_view, TimePoint, std::string_view,
                                     std::string_view) {
  return {};
}

std::string make304(std::string, std::string, TimePoint) {
  return {};
}

std::string make304(std::string last_modified, std::string etag) {
  return make304(std::move(last_modified), std::move(etag), system_now());
}

}  // namespace tolvar
