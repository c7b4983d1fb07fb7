/*
 * Maps a status code to the code and reason that write_head puts in the status line, so a new
 * status needs a case here before an answer can carry it.
 */
#include "http/status.hpp"

#include <stdexcept>
#include <string>

namespace tolvar {

// The views point at string literals and stay valid for the whole run.
std::string_view status_text(std::uint16_t code) {
  switch (code) {
    case 200:
      return "200 OK";
    case 206:
      return "206 Partial Content";
    case 301:
      return "301 Moved Permanently";
    case 302:
      return "302 Found";
    case 304:
      return "304 Not Modified";
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 404:
      return "404 Not Found";
    case 416:
      return "416 Range Not Satisfiable";
    case 429:
      return "429 Too Many Requests";
    case 503:
      return "503 Service Unavailable";
    default:
      throw std::logic_error("Unknown Status: " + std::to_string(code));
  }
}

}  // namespace tolvar
