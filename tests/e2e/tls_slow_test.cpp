#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"
#include "support/tls_server.hpp"
#include "support/tls_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::TlsClient;

// Whether the server has closed (or reset) the connection, without waiting.
bool server_closed(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  char byte = 0;
  const ssize_t count = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (count == 0) return true;
  return count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool send_byte(int fd, char byte) {
  return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
}

// A client that holds a worker without delivering a request.
struct Abuser {
  std::string name;
  Socket silent;                   // plain TCP, sends nothing
  std::unique_ptr<TlsClient> tls;  // after the handshake
  std::string pending;             // raw bytes still to trickle, one a second
  bool trickle_records = false;    // one application byte a second, each its own record
  bool closed = false;
  std::chrono::steady_clock::duration held{};

  int fd() const { return tls ? tls->fd() : silent.get(); }

  // One step of one second: sends the next byte, then notes whether the
  // server has closed the connection.
  void step(std::size_t second) {
    if (closed) return;
    bool sent_ok = true;
    if (trickle_records) {
      sent_ok = tls->write_all(std::string(1, "GET / HTTP/1.1\r\n"[second % 16]));
    } else if (!pending.empty()) {
      sent_ok = send_byte(fd(), pending.front());
      pending.erase(0, 1);
    }
    closed = !sent_ok || server_closed(fd());
  }
};

TEST(TlsSlowTest, SilentAndTricklingClientsAreDroppedAtTheDeadlineWhileOthersAreServed) {
  TempDir dir;
  const test::TlsFiles files = test::write_tls_files(dir);
  const auto page = dir.write("www/index.html", "abc");
  const std::uint16_t port = test::free_port();
  const auto server = std::make_unique<test::ServerProcess>(
      test::tolvar_binary(),
      std::vector<std::string>{"-p", std::to_string(port), "-r", (dir.path() / "www").string(),
                               "-k", files.key.string(), "-c", files.cert.string(), "-l", "debug"},
      dir.path());
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->errors();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n";

  // Three of the port's four workers get held.
  std::vector<Abuser> abusers(3);
  const auto start = std::chrono::steady_clock::now();
  abusers[0].name = "TCP client that sends nothing";
  abusers[0].silent = test::connect_with_timeout(port);
  ASSERT_TRUE(abusers[0].silent);

  abusers[1].name = "handshake, then one byte a second, each in its own record";
  abusers[1].tls = std::make_unique<TlsClient>(test::connect_with_timeout(port));
  ASSERT_TRUE(abusers[1].tls->handshake());
  abusers[1].trickle_records = true;

  abusers[2].name = "handshake, then one record a byte a second";
  abusers[2].tls = std::make_unique<TlsClient>(test::connect_with_timeout(port));
  ASSERT_TRUE(abusers[2].tls->handshake());
  abusers[2].pending = abusers[2].tls->seal_without_sending(request);

  // The fourth worker serves others meanwhile.
  const test::TlsExchange served = test::tls_exchange(port, request);
  EXPECT_EQ(test::split_response(served.response).body, "abc");

  // Bounded: the head deadline is 10 s; give it twice that.
  for (std::size_t second = 0; second < 20; ++second) {
    bool all_closed = true;
    for (Abuser& abuser : abusers) {
      abuser.step(second);
      if (abuser.closed && abuser.held == std::chrono::steady_clock::duration{}) {
        abuser.held = std::chrono::steady_clock::now() - start;
      }
      all_closed = all_closed && abuser.closed;
    }
    if (all_closed) break;
    // Others are still served while the abusers wait.
    if (second == 5) {
      const test::TlsExchange again = test::tls_exchange(port, request);
      EXPECT_EQ(test::split_response(again.response).body, "abc");
    }
    std::this_thread::sleep_for(1s);
  }
  for (const Abuser& abuser : abusers) {
    SCOPED_TRACE(abuser.name);
    EXPECT_TRUE(abuser.closed) << "still open after 20 s";
    std::cout << "[ info     ] " << abuser.name << ": closed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(abuser.held).count()
              << " ms\n";
  }
  const test::TlsExchange after = test::tls_exchange(port, request);
  EXPECT_EQ(test::split_response(after.response).body, "abc");
  EXPECT_TRUE(server->wait_for_output("Not an HTTPS request"));
  EXPECT_EQ(server->output().find("[warning]"), std::string::npos) << server->output();
  EXPECT_EQ(server->errors(), "");
}

}  // namespace
}  // namespace tolvar
