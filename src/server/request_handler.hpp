#pragma once

#include <string_view>

#include "config/config.hpp"
#include "server/authentication.hpp"
#include "utils/clock.hpp"
#include "utils/etag_cache.hpp"
#include "utils/file_system.hpp"
#include "utils/response.hpp"

namespace tolvar {

// What the request handler reads besides the request and the configuration:
// the clock, the file system and the caches kept over it. The defaults are
// the running server's; tests put in their own.
struct HandlerServices {
  Clock clock = system_now;
  const FileSystem* files = &system_file_system();
  EtagCache* etags = &process_etag_cache();
  AuthFileCache* auth_files = &process_auth_cache();
};

// Turns the bytes received for one request into one complete response. Only
// the bytes given are decoded, whatever their length. `default_port` ("80" or
// "443") completes a Host that names no port. A document's body is its open
// file. Never throws.
Response handle_request(std::string_view bytes, std::string_view default_port, const Config& config,
                        const HandlerServices& services);

// The same with the server's file system and caches and the given clock.
Response handle_request(std::string_view bytes, std::string_view default_port, const Config& config,
                        const Clock& clock);

// The same with CONFIG and the system clock, for a request that arrived on
// the listener of `listener_port` (the port text as configured).
Response handle_request(std::string_view bytes, std::string_view default_port,
                        std::string_view listener_port);

}  // namespace tolvar
