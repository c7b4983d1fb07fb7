/*
 * Turns status codes into status lines and built-in pages. get_status_part holds the one table of
 * codes, and the other functions go through it, so a code it lacks makes them throw too.
 */
#include "utils/status.hpp"

#include <stdexcept>

namespace tolvar {

std::string get_status_part(std::uint16_t code) {
  switch (code) {
    case 200:
      return "200 OK";
    case 206:
      return "206 Partial Content";
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 404:
      return "404 Not Found";
    case 416:
      return "416 Range Not Satisfiable";
    case 503:
      return "503 Service Unavailable";
    default:
      throw std::logic_error("Unknown Status: " + std::to_string(code));
  }
}

std::string get_status_line(std::uint16_t code) {
  return "HTTP/1.1 " + get_status_part(code);
}

FileData get_default_status_page(std::uint16_t code, TimePoint now) {
  FileData page;
  page.content = get_status_part(code) + " - Tolvar 2";
  page.modified = now;
  // Rounded down to whole seconds, the precision of HTTP dates: 12:00:05.9 becomes 12:00:05.
  page.modified_truncated = std::chrono::floor<std::chrono::seconds>(now);
  return page;
}

FileData get_default_status_page(std::uint16_t code) {
  return get_default_status_page(code, system_now());
}

}  // namespace tolvar
