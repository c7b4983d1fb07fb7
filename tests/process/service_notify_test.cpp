/*
 * Checks the message sent to the service manager through the socket named in NOTIFY_SOCKET. Each
 * delivery case first binds a datagram socket in the manager's place, then sets the variable,
 * sends, and reads the datagram back. An unset variable counts as success, an address that cannot
 * be reached as failure.
 */
#include "process/service_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/file_descriptor.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// NOTIFY_SOCKET set for the length of one test.
class NotifySocketVariable {
 public:
  // Replaces a value that is already set; the destructor removes the variable and does not bring
  // that value back.
  explicit NotifySocketVariable(const std::string& value) {
    ::setenv("NOTIFY_SOCKET", value.c_str(), 1);
  }
  ~NotifySocketVariable() { ::unsetenv("NOTIFY_SOCKET"); }
  NotifySocketVariable(const NotifySocketVariable&) = delete;
  NotifySocketVariable& operator=(const NotifySocketVariable&) = delete;
};

// A datagram socket bound where the service manager would listen: `name`
// is a path, or an abstract name after a zero byte.
FileDescriptor bound_datagram_socket(const std::string& name, bool abstract) {
  // The address starts out all zero, which supplies the leading zero byte of an abstract name.
  FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  // The length must be exact, because every byte it covers belongs to an abstract name, trailing
  // zeros included. `name` has to fit into sun_path.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  return socket;
}

std::string receive(const FileDescriptor& socket) {
  pollfd entry{socket.get(), POLLIN, 0};
  // Waits at most five seconds, so a message that never comes fails the comparison instead of
  // hanging the test.
  if (::poll(&entry, 1, 5000) != 1) return "(nothing)";
  char buffer[512];
  const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
  return got < 0 ? "(failed)" : std::string(buffer, static_cast<std::size_t>(got));
}

TEST(ServiceNotify, SendsTheStateAsOneDatagramToAPathOrAnAbstractName) {
  test::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  // Abstract names have no folder to keep them apart, so the process id separates test programs
  // running at the same time.
  const std::string abstract = "tolvar-notify-test-" + std::to_string(::getpid());
  const struct {
    std::string variable;
    std::string name;
    bool abstract;
  } cases[] = {{path, path, false}, {"@" + abstract, abstract, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const FileDescriptor manager = bound_datagram_socket(c.name, c.abstract);
    const NotifySocketVariable variable(c.variable);
    EXPECT_TRUE(notify_service_manager("MAINPID=42\nREADY=1"));
    EXPECT_EQ(receive(manager), "MAINPID=42\nREADY=1");
  }
}

TEST(ServiceNotify, WithoutTheVariableNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notify_service_manager("READY=1"));
}

// The four values are a relative path, an abstract name with nothing after the "@", a path where
// no socket exists, and a path of 201 characters, too long for sun_path.
TEST(ServiceNotify, AnUnusableAddressFails) {
  test::TempDir dir;
  for (const std::string& value : {std::string("relative/path"), std::string("@"),
                                   (dir.path() / "nobody").string(), "/" + std::string(200, 'x')}) {
    SCOPED_TRACE(value);
    const NotifySocketVariable variable(value);
    EXPECT_FALSE(notify_service_manager("READY=1"));
  }
}

}  // namespace
}  // namespace tolvar
