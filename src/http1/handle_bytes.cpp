/*
 * Adapts raw request bytes to the handle_request overloads that take a Request: each function
 * parses with read_request and passes its other arguments through unchanged.
 */
#include "http1/handle_bytes.hpp"

#include <string>

#include "http1/request_parser.hpp"

namespace tolvar {

Response handle_request(std::string_view bytes, const Arrival& arrival, const Config& config,
                        const HandlerServices& services) {
  // Owns the replacement text when the bytes are not well-formed UTF-8; the Request's views then
  // point into it, so it must outlive the inner call.
  std::string decoded;
  return handle_request(read_request(bytes, decoded), arrival, config, services);
}

// With tags, the outcome may be a TagRequest or MustWait instead of a Response, so callers must
// check which one they hold.
HandlerOutcome handle_request(std::string_view bytes, const Arrival& arrival, const Config& config,
                              const HandlerServices& services, DocumentTags& tags) {
  std::string decoded;
  return handle_request(read_request(bytes, decoded), arrival, config, services, tags);
}

Response handle_request(std::string_view bytes, std::string_view default_port,
                        std::string_view listener_port) {
  std::string decoded;
  return handle_request(read_request(bytes, decoded), default_port, listener_port);
}

HandlerOutcome handle_request(std::string_view bytes, std::string_view default_port,
                              std::string_view listener_port, DocumentTags& tags) {
  std::string decoded;
  return handle_request(read_request(bytes, decoded), default_port, listener_port, tags);
}

}  // namespace tolvar
