/*
 * Answers scrapes of the metrics address from one thread, using non-blocking sockets and poll.
 * Each turn of State::serve waits for events, moves the open clients on by a read, a send or both,
 * drops those that are finished or late, and then accepts new ones. read_head gathers a request
 * head and has metrics_answer turn it into bytes, which send_answer writes out over as many turns
 * as the peer needs. The destructor reaches the thread through the atomic `ending` and joins it.
 */
#include "process/metrics_endpoint.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include "lib/limits.hpp"
#include "log/log.hpp"
#include "net/socket.hpp"
#include "process/lifecycle.hpp"

namespace tolvar {

namespace {

constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// Content-Length is the size of `body` even with head_only, which leaves out just the bytes, so
// HEAD reports the length GET would have. `extra` must be empty or hold complete header lines,
// each with its line end.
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

}  // namespace

std::string metrics_answer(std::string_view head, const std::function<std::string()>& body) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first_space = line.find(' ');
  // Without a first space npos is carried over, so the one test below covers both missing spaces.
  const std::size_t second_space =
      first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos ||
      !line.substr(second_space + 1).starts_with("HTTP/")) {
    return plain_answer("400 Bad Request", "", "400 Bad Request\n", false);
  }
  const std::string_view method = line.substr(0, first_space);
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so 12 characters from 4 give
  // "/metrics?x=1", and the cut at "?" leaves "/metrics".
  std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  target = target.substr(0, target.find('?'));
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) {
    return plain_answer("405 Method Not Allowed", "Allow: GET, HEAD\r\n",
                        "405 Method Not Allowed\n", false);
  }
  if (target != "/metrics") return plain_answer("404 Not Found", "", "404 Not Found\n", head_only);
  // The metrics are rendered for HEAD too, because their size is needed for Content-Length.
  return plain_answer("200 OK", "", body(), head_only);
}

// One scraper's connection: its head as it arrives, then its answer as it
// leaves, within one deadline for both.
struct MetricsClient {
  Socket socket;
  std::string head;
  std::string answer;
  std::size_t sent = 0;
  bool answered = false;
  std::chrono::steady_clock::time_point deadline;
};

struct MetricsEndpoint::State {
  Socket listener;
  std::function<std::string()> render;
  std::atomic<bool> ending{false};
  std::thread thread;
  std::vector<MetricsClient> clients;

  void accept_clients(std::chrono::steady_clock::time_point now) {
    while (clients.size() < max_metrics_clients) {
      Socket client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      // Nothing more waiting, or a shortage of descriptors: the next turn.
      if (!client) return;
      clients.push_back(
          MetricsClient{std::move(client), {}, {}, 0, false, now + metrics_client_timeout});
    }
  }

  // Reads what came; false when the client is done with (closed, failed).
  bool read_head(MetricsClient& client) {
    char buffer[1024];
    for (;;) {
      const ssize_t got = ::recv(client.socket.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (got > 0) client.head.append(buffer, static_cast<std::size_t>(got));
      // The peer's end of input and an overlong head also end the reading: what has arrived is
      // answered as it stands, so an empty head gets a 400.
      if (got == 0 || client.head.size() >= max_head_bytes ||
          client.head.find("\r\n\r\n") != std::string::npos) {
        client.answer = metrics_answer(client.head, render);
        client.answered = true;
        return true;
      }
    }
  }

  // Sends what it can; false once everything is sent or sending failed.
  static bool send_answer(MetricsClient& client) {
    while (client.sent < client.answer.size()) {
      const ssize_t sent = ::send(client.socket.get(), client.answer.data() + client.sent,
                                  client.answer.size() - client.sent, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      // A full send buffer keeps the client; `sent` marks where the next turn goes on.
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      client.sent += static_cast<std::size_t>(sent);
    }
    return false;
  }

  void serve() {
    while (!ending.load() && !lifecycle_stopping()) {
      std::vector<pollfd> watched;
      // With all places taken the listener is watched for no events; otherwise a waiting
      // connection would make poll return at once, turn after turn.
      watched.push_back({listener.get(),
                         static_cast<short>(clients.size() < max_metrics_clients ? POLLIN : 0), 0});
      for (const MetricsClient& client : clients) {
        watched.push_back(
            {client.socket.get(), static_cast<short>(client.answered ? POLLOUT : POLLIN), 0});
      }
      // The timeout bounds how long a stop or an expired deadline can go unnoticed. The result is
      // not needed, since revents starts at 0 in each entry.
      static_cast<void>(
          ::poll(watched.data(), watched.size(), static_cast<int>(metrics_stop_poll.count())));
      const auto now = std::chrono::steady_clock::now();
      std::vector<MetricsClient> kept;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        MetricsClient& client = clients[i];
        bool open = now < client.deadline;
        try {
          // Entry 0 is the listener, so client i has entry i + 1. This holds because new clients
          // are accepted after the loop.
          if (open && !client.answered && watched[i + 1].revents != 0) open = read_head(client);
          // A head completed just above is answered in the same turn, without waiting for POLLOUT.
          if (open && client.answered) open = send_answer(client);
        } catch (const std::exception&) {
          open = false;  // no memory for the answer: this scrape gets none
        }
        if (open) kept.push_back(std::move(client));
      }
      clients = std::move(kept);
      if ((watched[0].revents & POLLIN) != 0) accept_clients(now);
    }
    // Stopping or replaced by a reload's copy: the address is the copy's.
    clients.clear();
    listener.reset();
  }
};

MetricsEndpoint::MetricsEndpoint(const std::string& address, std::uint16_t port,
                                 std::function<std::string()> render)
    : state_(std::make_unique<State>()) {
  state_->listener = open_shared_listening_socket(port, address);
  // accept_clients calls accept4 until nothing is waiting, so a blocking listener would hold up
  // the thread and its other clients.
  const int flags = ::fcntl(state_->listener.get(), F_GETFL);
  if (flags >= 0) static_cast<void>(::fcntl(state_->listener.get(), F_SETFL, flags | O_NONBLOCK));
  state_->render = std::move(render);
  // Started last, when the listener and `render` are in place. The thread uses a plain pointer to
  // the State, which stays valid because the destructor joins before state_ is released.
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

MetricsEndpoint::~MetricsEndpoint() {
  state_->ending.store(true);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tolvar
