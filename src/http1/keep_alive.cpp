/*
 * Decides whether a connection outlives its current answer; decide_persistence adds the
 * connection's own limits to what the request allows.
 */
#include "http1/keep_alive.hpp"

namespace tolvar {

bool request_allows_keep_alive(const Request& request) {
  // Tested first, so "close" wins over "keep-alive".
  if (!request.framed_exactly || request.announces_body || request.connection_close) return false;
  if (request.version == HttpVersion::http_1_1) return true;
  return request.version == HttpVersion::http_1_0 && request.connection_keep_alive;
}

Persistence decide_persistence(const KeepAlivePolicy& policy, const Request& request, bool framed,
                               std::uint16_t status, std::uint64_t answered) {
  // With max_requests 100, answered 98 still keeps the connection; answered 99 makes this the
  // hundredth answer and closes.
  const bool kept = policy.on() && framed && status != 400 && answered + 1 < policy.max_requests &&
                    request_allows_keep_alive(request);
  return kept ? Persistence::keep_alive : Persistence::close;
}

}  // namespace tolvar
