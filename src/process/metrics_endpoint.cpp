#include "process/metrics_endpoint.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

#include "lib/limits.hpp"
#include "log/log.hpp"
#include "net/socket.hpp"
#include "process/lifecycle.hpp"

namespace tolvar {

namespace {

constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

std::string plain_answer(std::string_view status, std::string_view extra, std::string_view body,
                         bool head_only) {
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\nServer: tolvar/2\r\nContent-Type: ";
  answer += body.empty() || status.starts_with("200") ? metrics_content_type : "text/plain";
  answer += "\r\nContent-Length: ";
  answer += std::to_string(body.size());
  answer += "\r\n";
  answer += extra;
  answer += "Connection: close\r\n\r\n";
  if (!head_only) answer += body;
  return answer;
}

void set_timeouts(int fd) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(metrics_client_timeout).count();
  timeval limit{static_cast<time_t>(micros / 1'000'000),
                static_cast<suseconds_t>(micros % 1'000'000)};
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit));
}

// The request head, or what came of it before the client closed, the time
// ran out or max_head_bytes arrived.
std::string read_head(int fd) {
  std::string head;
  char buffer[1024];
  const auto until = std::chrono::steady_clock::now() + metrics_client_timeout;
  while (head.size() < max_head_bytes && head.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

void send_all(int fd, std::string_view bytes) {
  const auto until = std::chrono::steady_clock::now() + metrics_client_timeout;
  while (!bytes.empty() && std::chrono::steady_clock::now() < until) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

std::string metrics_answer(std::string_view head, const std::function<std::string()>& body) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first_space = line.find(' ');
  const std::size_t second_space =
      first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos ||
      !line.substr(second_space + 1).starts_with("HTTP/")) {
    return plain_answer("400 Bad Request", "", "400 Bad Request\n", false);
  }
  const std::string_view method = line.substr(0, first_space);
  std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  target = target.substr(0, target.find('?'));
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) {
    return plain_answer("405 Method Not Allowed", "Allow: GET, HEAD\r\n",
                        "405 Method Not Allowed\n", false);
  }
  if (target != "/metrics") return plain_answer("404 Not Found", "", "404 Not Found\n", head_only);
  return plain_answer("200 OK", "", body(), head_only);
}

struct MetricsEndpoint::State {
  Socket listener;
  std::function<std::string()> render;
  std::atomic<bool> ending{false};
  std::thread thread;

  void serve() {
    while (!ending.load() && !lifecycle_stopping()) {
      pollfd watched{listener.get(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(metrics_stop_poll.count()));
      if (ready <= 0) continue;
      Socket client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        // A shortage of descriptors passes; the next scrape tries again.
        continue;
      }
      try {
        set_timeouts(client.get());
        const std::string head = read_head(client.get());
        send_all(client.get(), metrics_answer(head, render));
      } catch (const std::exception&) {
        // No memory for the answer: this scrape gets none.
      }
    }
    // Stopping or replaced by a reload's copy: the address is the copy's.
    listener.reset();
  }
};

MetricsEndpoint::MetricsEndpoint(const std::string& address, std::uint16_t port,
                                 std::function<std::string()> render)
    : state_(std::make_unique<State>()) {
  state_->listener = open_shared_listening_socket(port, address);
  state_->render = std::move(render);
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

MetricsEndpoint::~MetricsEndpoint() {
  state_->ending.store(true);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tolvar
