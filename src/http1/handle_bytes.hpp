#pragma once

#include <string_view>

#include "site/request_handler.hpp"

namespace tolvar {

// handle_request over the bytes of one HTTP/1.1 request: read (read_request)
// and answered, as a connection does; for tools and tests that hold bytes.
Response handle_request(std::string_view bytes, const Arrival& arrival, const Config& config,
                        const HandlerServices& services);
HandlerOutcome handle_request(std::string_view bytes, const Arrival& arrival, const Config& config,
                              const HandlerServices& services, DocumentTags& tags);
Response handle_request(std::string_view bytes, std::string_view default_port,
                        std::string_view listener_port);
HandlerOutcome handle_request(std::string_view bytes, std::string_view default_port,
                              std::string_view listener_port, DocumentTags& tags);

}  // namespace tolvar
