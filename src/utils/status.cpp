#include "utils/status.hpp"

namespace tolvar {

std::string get_status_part(std::uint16_t) {
  return {};
}

std::string get_status_line(std::uint16_t code) {
  return "HTTP/1.1 " + get_status_part(code);
}

FileData get_default_status_page(std::uint16_t, TimePoint) {
  return {};
}

FileData get_default_status_page(std::uint16_t code) {
  return get_default_status_page(code, system_now());
}

}  // namespace tolvar
