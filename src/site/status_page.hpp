#pragma once

#include <cstdint>
#include <string>

#include "lib/clock.hpp"
#include "store/file_data.hpp"

namespace tolvar {

// "200 OK", "206 Partial Content", "400 Bad Request", "401 Unauthorized",
// "404 Not Found", "416 Range Not Satisfiable", "429 Too Many Requests",
// "503 Service Unavailable".
// Any other code is a programming error: throws std::logic_error
// "Unknown Status: N". (206 and 416 answer ranges and have no status pages.)
std::string get_status_part(std::uint16_t code);

// The built-in page: status part + " - Tolvar 2", modified = now, empty hash.
FileData get_default_status_page(std::uint16_t code, TimePoint now);
FileData get_default_status_page(std::uint16_t code);

}  // namespace tolvar
