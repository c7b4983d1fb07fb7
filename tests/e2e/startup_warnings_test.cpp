// Start-up warnings through the real binary: printed once on standard error
// before any port is listened on, and the server starts all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using test::free_port;
using test::ServerProcess;

// A test writes its configuration and site into `dir`, calls `start`, then compares standard error
// with the whole text it expects. `start` returns only after the port wait, so requests can follow
// at once. `dir` is declared as a member and therefore outlives the server a test holds in a local
// variable.
class StartupWarningsTest : public testing::Test {
 protected:
  // The server with `arguments`, run in the temporary directory; waits until
  // it listens on `port`.
  std::unique_ptr<ServerProcess> start(const std::vector<std::string>& arguments,
                                       std::uint16_t port) {
    // Running in the temporary directory lets tests pass short relative names such as `conf.yaml`
    // and `site/users`, which the expected messages then repeat unchanged.
    auto server = std::make_unique<ServerProcess>(test::tolvar_binary(), arguments, dir.path());
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot stand
    // in a function that returns one. A failed wait is recorded and the test goes on.
    EXPECT_TRUE(test::wait_until_listening(port)) << server->output() << server->errors();
    return server;
  }

  static std::string get(const std::string& target, const std::string& host,
                         const std::string& extra = "") {
    // `extra` sits between the Host line and the blank line that ends the head, so a header passed
    // in it must bring its own "\r\n".
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
  }

  test::TempDir dir;
};

TEST_F(StartupWarningsTest, UnknownKeysAreNamedAndIgnored) {
  const std::uint16_t port = free_port();
  const std::string key = "127.0.0.1:" + std::to_string(port);
  dir.write("www/index.html", "welcome");
  dir.write("users", "alice:c2VjcmV0\n");
  // The two misspelt keys differ from the real ones only by a capital letter, at different depths:
  // one inside a host, one at the top level. The users file exists, so a 200 without credentials
  // below comes from the ignored key and not from a missing file.
  dir.write("conf.yaml", "hosts:\n  \"" + key +
                             "\":\n    root: www\n    authFile: users\nssl: {}\nlogLevel: debug\n");
  const auto server = start({"-f", "conf.yaml"}, port);

  // The top-level key is reported before the host's, although it comes last in the file. Comparing
  // both messages as one string pins that order too.
  const std::string expected =
      "conf.yaml: unknown key \"logLevel\" ignored (did you mean \"loglevel\"?)\n" +
      ("conf.yaml: hosts: \"" + key + "\": unknown key \"authFile\" ignored") +
      " (did you mean \"authfile\"?)\n";
  EXPECT_TRUE(server->wait_for_errors(expected)) << server->errors();
  // The wait above is met as soon as the text appears; equality also rules out a further message
  // or a repeated one.
  EXPECT_EQ(server->errors(), expected);
  // Ignored indeed: no authentication is asked for.
  const test::Received received = test::exchange(port, get("/index.html", key));
  EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << received.bytes;
  EXPECT_TRUE(received.bytes.ends_with("\r\n\r\nwelcome")) << received.bytes;
}

TEST_F(StartupWarningsTest, AHostWithoutRootServesNothingOfTheWorkingDirectory) {
  const std::uint16_t port = free_port();
  const std::string key = "127.0.0.1:" + std::to_string(port);
  // These files lie in the server's working directory. If a host without a root fell back to that
  // directory, the requests below would find them.
  dir.write("secret.txt", "do not serve");
  dir.write("index.html", "not a site");
  dir.write("conf.yaml", "hosts:\n  \"" + key + "\": {}\nssl: {}\n");
  const auto server = start({"-f", "conf.yaml"}, port);

  const std::string expected = key + ": no document root: no documents are served\n";
  EXPECT_TRUE(server->wait_for_errors(expected)) << server->errors();
  EXPECT_EQ(server->errors(), expected);
  // "/" would turn up index.html as a directory's index, and /conf.yaml is the server's own
  // configuration.
  for (const std::string target : {"/secret.txt", "/", "/conf.yaml"}) {
    SCOPED_TRACE(target);
    const test::Received received = test::exchange(port, get(target, key));
    const test::SplitResponse response = test::split_response(received.bytes);
    EXPECT_TRUE(response.head.starts_with("HTTP/1.1 404 Not Found\r\n")) << response.head;
    EXPECT_EQ(response.body, "404 Not Found - Tolvar 2");
  }
}

// Two ways a start looks fine and serves nothing: a mistyped log level
// silences the log, a root that is not there answers 404 to everything.
// Both are named on standard error; the server starts all the same.
TEST_F(StartupWarningsTest, AnUnknownLogLevelAndAMissingRootAreNamed) {
  const std::uint16_t port = free_port();
  const std::string key = "127.0.0.1:" + std::to_string(port);
  // `site` is never created, and `inf` is a cut-off `info`.
  dir.write("conf.yaml", "hosts:\n  \"" + key + "\": {root: site}\nssl: {}\nloglevel: inf\n");
  const auto server = start({"-f", "conf.yaml"}, port);

  const std::string expected =
      "conf.yaml: loglevel \"inf\" is not a level (debug, info, warning or error): nothing will "
      "be logged\n" +
      key + ": document root \"site\" does not exist: no documents are served\n";
  EXPECT_TRUE(server->wait_for_errors(expected)) << server->errors();
  EXPECT_EQ(server->errors(), expected);
  // Even the messages about listening are absent, although `start` has already seen the port open:
  // the unknown level silences the log as the warning says.
  EXPECT_EQ(server->output(), "");
  const test::Received received = test::exchange(port, get("/", key));
  EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 404 Not Found\r\n")) << received.bytes;
}

// The same warning is expected from a YAML file and from the command line; the two differ only in
// the host key it quotes.
TEST_F(StartupWarningsTest, ASecretInsideADocumentRootIsNamed) {
  dir.write("site/index.html", "site");
  dir.write("site/users", "alice:c2VjcmV0\n");
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string key;
    std::uint16_t port;
  };
  const std::uint16_t file_port = free_port();
  const std::uint16_t line_port = free_port();
  const std::string file_key = "site:" + std::to_string(file_port);
  dir.write("conf.yaml",
            "hosts:\n  \"" + file_key + "\": {root: site, authfile: site/users}\nssl: {}\n");
  const std::vector<Case> cases = {
      {"file mode", {"-f", "conf.yaml"}, file_key, file_port},
      {"command-line mode",
       {"-p", std::to_string(line_port), "-r", "site", "-a", "site/users"},
       "127.0.0.1:" + std::to_string(line_port),
       line_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is local to the loop body, so the first one is gone before the second starts.
    const auto server = start(c.arguments, c.port);
    const std::string expected =
        "tolvar: warning: authentication file \"site/users\" of host \"" + c.key +
        "\" lies inside its document root \"site\" and can be downloaded\n";
    EXPECT_TRUE(server->wait_for_errors(expected)) << server->errors();
    EXPECT_EQ(server->errors(), expected);
    // As the warning says: any user of the file can fetch all of it.
    const test::Received received =
        test::exchange(c.port, get("/users", c.key, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
    EXPECT_TRUE(received.bytes.ends_with("\r\n\r\nalice:c2VjcmV0\n")) << received.bytes;
  }
}

}  // namespace
}  // namespace tolvar
