#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvar {

// What the metrics address answers to one request head: 200 with `body`
// (the metrics) for GET or HEAD of /metrics (a query ignored), 404 for any
// other path, 405 for any other method, 400 for a head that is not a
// request line; always closed after the answer. The whole answer as bytes.
std::string metrics_answer(std::string_view head, const std::function<std::string()>& body);

// The metrics address of the serving process: a listening socket of its
// own and a thread that answers up to max_metrics_clients connections at
// once, each within metrics_client_timeout, until the server stops or a
// reload's copy takes over. Throws std::system_error when the address cannot be listened on.
class MetricsEndpoint {
 public:
  MetricsEndpoint(const std::string& address, std::uint16_t port,
                  std::function<std::string()> render);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvar
