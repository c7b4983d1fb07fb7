/*
 * Builds the fallback status page in memory from the status text, so it needs no file to be
 * readable.
 */
#include "site/status_page.hpp"

#include <stdexcept>

#include "http/status.hpp"

namespace tolvar {

std::string get_status_part(std::uint16_t code) {
  // Redirects and 304 are answers too, but never status pages.
  if (code == 301 || code == 302 || code == 304) {
    throw std::logic_error("Unknown Status: " + std::to_string(code));
  }
  return std::string(status_text(code));
}

FileData get_default_status_page(std::uint16_t code, TimePoint now) {
  FileData page;
  page.content = get_status_part(code) + " - Tolvar 2";
  page.modified = now;
  // HTTP dates carry whole seconds: 12:00:05.9 becomes 12:00:05, never a later second than
  // `modified`.
  page.modified_truncated = std::chrono::floor<std::chrono::seconds>(now);
  return page;
}

FileData get_default_status_page(std::uint16_t code) {
  return get_default_status_page(code, system_now());
}

}  // namespace tolvar
