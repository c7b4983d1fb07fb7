/*
 * Runs the real server with TLS settings, from the command line or a generated YAML file, and
 * checks what clients receive, what is logged and whether the process stays up. The first
 * fixture's tests talk to it through an OpenSSL client inside the test program. The second fixture
 * builds on the first, runs `openssl s_client` instead and parses its printed text into a report.
 * Key pairs are made once per suite and shared, while document roots and configurations go into a
 * directory that is new for each test. A typical test picks a free port, starts the server, waits
 * for the port or for an error message, and only then judges the outcome.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "support/loopback_client.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"
#include "support/tls_server.hpp"
#include "support/tls_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::free_port;
using test::HostEntry;
using test::ServerProcess;
using test::TempDir;
using test::TlsClient;
using test::TlsClientOptions;
using test::TlsExchange;
using test::TlsFiles;
using test::TlsPortEntry;

// "abc" and its SHA-256 (the FIPS 180-2 test vector).
constexpr std::string_view abc = "abc";
// Doubles as the expected ETag: the server is held to sending the content's hash in quotes.
constexpr std::string_view abc_sha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The realm is expected without quotes, exactly as written here.
constexpr std::string_view challenge = "WWW-Authenticate: Basic realm=User Visible Realm";

std::string get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: e2e\r\n\r\n";
}

// The expected head in full, so a header added, dropped or moved fails the comparison. The
// `<date>` text stands where `mask_date` replaces the changing time, and Last-Modified is the file
// time that `make_root` sets.
std::string index_head(std::string_view length, std::string_view sha256) {
  return "HTTP/1.1 200 OK\r\n"
         "Server: tolvar/2\r\n"
         "Date: <date>\r\n"
         "Connection: close\r\n"
         "Content-Length: " +
         std::string(length) +
         "\r\n"
         "ETag: \"" +
         std::string(sha256) +
         "\"\r\n"
         "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
         "Content-Type: text/html\r\n"
         "\r\n";
}

// Offers two ways to start the server, by options or by YAML, both running in `dir_`. The tests
// keep the returned pointer in a local variable, so the server ends with the test body, before
// `dir_` is destroyed.
class TlsServerTest : public ::testing::Test {
 protected:
  // The key files are written once for the suite, as the tests only read them. They need a
  // directory of their own because `dir_` lives no longer than one test.
  static void SetUpTestSuite() {
    keys_dir_ = std::make_unique<TempDir>();
    files_ = std::make_unique<TlsFiles>(test::write_tls_files(*keys_dir_));
  }
  static void TearDownTestSuite() {
    files_.reset();
    keys_dir_.reset();
  }

  // A document root with index.html, its time fixed.
  std::filesystem::path make_root(const std::string& name, std::string_view index) {
    // The fixed time makes Last-Modified predictable. Different names give separate roots side by
    // side, which the tests with several hosts rely on.
    const auto page = dir_.write(name + "/index.html", index);
    test::set_mtime(page, 784887151);  // Tue, 15 Nov 1994 08:12:31 GMT
    return dir_.path() / name;
  }

  // The server in command-line mode with these options.
  std::unique_ptr<ServerProcess> start_with(const std::vector<std::string>& options) {
    return std::make_unique<ServerProcess>(test::tolvar_binary(), options, dir_.path());
  }

  // The server with a YAML file of these hosts and TLS ports.
  std::unique_ptr<ServerProcess> start_with(const std::vector<HostEntry>& hosts,
                                            const std::vector<TlsPortEntry>& ssl,
                                            const std::string& loglevel = "debug") {
    const auto config = dir_.write("tolvar.yaml", test::yaml_tls_config(hosts, ssl, loglevel));
    return test::start_server(config, dir_.path());
  }

  // One TLS port on the command line serving make_root("www", abc) at debug level.
  std::unique_ptr<ServerProcess> start_tls_port(std::uint16_t port) {
    // No protocol is chosen here, so tests using this port see the server's defaults. Debug level
    // is needed for the log messages they wait for.
    return start_with({"-p", std::to_string(port), "-r", make_root("www", abc).string(), "-k",
                       files_->key.string(), "-c", files_->cert.string(), "-l", "debug"});
  }

  TempDir dir_;
  // Static because suite set-up runs without a fixture object. The derived fixture uses the same
  // two pointers and has to call this class's set-up to fill them.
  static std::unique_ptr<TempDir> keys_dir_;
  static std::unique_ptr<TlsFiles> files_;
};
std::unique_ptr<TempDir> TlsServerTest::keys_dir_;
std::unique_ptr<TlsFiles> TlsServerTest::files_;

TEST_F(TlsServerTest, GetOverTls12GetsTheExactHeadAndBody) {
  const std::uint16_t port = free_port();
  const auto server = start_tls_port(port);
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->output() << server->errors();

  const std::string host = "127.0.0.1:" + std::to_string(port);
  const TlsExchange exchange = test::tls_exchange(port, get("/index.html", host));
  ASSERT_TRUE(exchange.handshake_ok);
  // With no protocol setting the port negotiates TLS 1.2; TLS 1.3 has to be asked for in the YAML
  // file.
  EXPECT_EQ(exchange.protocol, "TLSv1.2");
  const test::SplitResponse response = test::split_response(exchange.response);
  EXPECT_EQ(test::mask_date(response.head), index_head("3", abc_sha256));
  EXPECT_EQ(response.body, abc);
  EXPECT_TRUE(server->wait_for_output("Listening on ssl port: " + std::to_string(port)));
  // A port with a key and certificate must not be announced as a plain one.
  EXPECT_EQ(server->output().find("Listening on normal port: "), std::string::npos);
  EXPECT_EQ(server->errors(), "");
}

// Checks the default from both sides: a client that starts above TLS 1.2 and clients that stop
// below it fail in the handshake, and each failure is logged once.
TEST_F(TlsServerTest, ClientsOfferingOnlyTls13OrOlderVersionsAreRefused) {
  const std::uint16_t port = free_port();
  const auto server = start_tls_port(port);
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->errors();
  struct Case {
    const char* name;
    int min_version;
    int max_version;
  };
  // TLS 1.0 and 1.1 are off too: the library's security level allows no
  // handshake signature for them.
  const Case cases[] = {
      {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION},
      {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION},
      {"TLS 1.0 only", TLS1_VERSION, TLS1_VERSION},
  };
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's output keeps growing over the cases, so a refusal is recognised by the count
    // going up and not by the text being there.
    const std::size_t refused_before = test::occurrences(server->output(), "Not an HTTPS request");
    TlsClientOptions options{c.min_version, c.max_version, ""};
    // The client library refuses to offer old versions below its own level.
    if (c.max_version < TLS1_2_VERSION) options.cipher_list = "ALL:@SECLEVEL=0";
    const TlsExchange exchange = test::tls_exchange(port, get("/", host), options);
    // The TCP connection succeeds and only the handshake fails, which tells a refused version from
    // a closed port.
    EXPECT_TRUE(exchange.connected);
    EXPECT_FALSE(exchange.handshake_ok);
    EXPECT_EQ(exchange.response, "");
    // From the second case on, an earlier refusal satisfies this wait at once. The loop below does
    // the real waiting: it polls until the count differs from `refused_before` or five seconds
    // have passed.
    EXPECT_TRUE(server->wait_for_output(std::string("Not an HTTPS request"), 5s));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (test::occurrences(server->output(), "Not an HTTPS request") == refused_before &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    // Exactly one more: a handshake logged twice fails here just as one not logged at all.
    EXPECT_EQ(test::occurrences(server->output(), "Not an HTTPS request"), refused_before + 1);
  }
}

TEST_F(TlsServerTest, PlainHttpOnATlsPortGetsNoHttpAnswer) {
  const std::uint16_t port = free_port();
  const auto server = start_tls_port(port);
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->errors();

  const test::Received received = test::exchange(port, get("/index.html", "plain.example"));
  // The server has to end the connection itself; a client left hanging until its time limit would
  // fail here.
  EXPECT_FALSE(received.timed_out);
  EXPECT_EQ(received.bytes.find("HTTP/"), std::string::npos) << received.bytes;
  EXPECT_EQ(received.bytes.find("abc"), std::string::npos);
  EXPECT_TRUE(server->wait_for_output("Not an HTTPS request"));
  // The request must not get as far as the choice of a host, which would log the name from its
  // Host line.
  EXPECT_EQ(server->output().find("Requested host: plain.example"), std::string::npos);
  // The worker goes on serving.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const TlsExchange exchange = test::tls_exchange(port, get("/index.html", host));
  EXPECT_TRUE(exchange.response.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(TlsServerTest, KeyOrCertificateAloneIsAUsageError) {
  // Half a TLS setting would serve plain HTTP where TLS was meant: the
  // program ends before any port is opened.
  struct Case {
    const char* name;
    std::string option;
    std::filesystem::path file;
  };
  // Each row gives one half of the pair; both files are valid, so only the missing half can be the
  // reason for the refusal.
  const Case cases[] = {
      {"key without certificate", "-k", files_->key},
      {"certificate without key", "-c", files_->cert},
  };
  const auto root = make_root("www", abc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = free_port();
    const auto server = start_with({"-p", std::to_string(port), "-r", root.string(), c.option,
                                    c.file.string(), "-l", "debug"});
    // Status 2 marks a usage error. A port that cannot be opened ends the program with 1 instead,
    // as the test with "+" before the port shows.
    EXPECT_EQ(server->wait_for_exit(10s), 2) << server->output() << server->errors();
    EXPECT_EQ(server->output(), "");
    EXPECT_EQ(server->errors(),
              "tolvar: -k/--key and -c/--cert must be given together\n"
              "Usage: tolvar [OPTIONS]\n"
              "Run with --help for more information.\n");
    EXPECT_FALSE(test::is_listening(port));
  }
}

// A key that fails to load costs only its own port: the server reports it, leaves that port closed
// and goes on serving the plain one.
TEST_F(TlsServerTest, AKeyThatDoesNotMatchKeepsItsPortClosedAndOthersServed) {
  const std::uint16_t tls_port = free_port();
  const std::uint16_t plain_port = free_port();
  const auto root = make_root("www", abc);
  // `other_key` is a readable key that does not belong to `cert`, so loading gets as far as
  // comparing the two.
  const auto server = start_with(
      {{"a:" + std::to_string(tls_port), root, {}}, {"b:" + std::to_string(plain_port), root, {}}},
      {{tls_port, files_->other_key, files_->cert}});
  const std::string tls_text = std::to_string(tls_port);
  // Waits for a line end, so that the message is complete before its parts are searched for.
  ASSERT_TRUE(server->wait_for_errors("\n")) << server->output();
  const std::string errors = server->errors();
  EXPECT_NE(errors.find("port " + tls_text), std::string::npos) << errors;
  EXPECT_NE(errors.find("does not match the certificate"), std::string::npos) << errors;
  // OpenSSL's error strings begin with "error:", so finding it shows that the library's own reason
  // is passed on.
  EXPECT_NE(errors.find("error:"), std::string::npos) << "no OpenSSL error queue: " << errors;

  ASSERT_TRUE(test::wait_until_listening(plain_port)) << server->output();
  EXPECT_TRUE(server->wait_for_output("Listening on normal port: " + std::to_string(plain_port)));
  EXPECT_EQ(server->output().find("Listening on ssl port: "), std::string::npos)
      << server->output();
  const test::Received received =
      test::exchange(plain_port, get("/index.html", "b:" + std::to_string(plain_port)));
  EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << received.bytes;
  // The failure was reported before the port could open: it never does.
  EXPECT_FALSE(test::is_listening(tls_port));
  // A zero wait only asks for the state: no value means the process is still running.
  EXPECT_FALSE(server->wait_for_exit(0ms).has_value());
}

// TLS settings are looked up by the port's text. With port 8443 the option reads "+8443", which
// does not match the decimal form, and the server must refuse to start instead of serving plain
// HTTP on a port meant for TLS.
TEST_F(TlsServerTest, APortTextThatIsNotPlainDecimalFindsNoTlsSettings) {
  const std::uint16_t port = free_port();
  const std::string text = "+" + std::to_string(port);
  const auto server = start_with({"-p", text, "-r", make_root("www", abc).string(), "-k",
                                  files_->key.string(), "-c", files_->cert.string()});
  ASSERT_TRUE(server->wait_for_errors("\n")) << server->output();
  EXPECT_NE(server->errors().find("port " + text), std::string::npos) << server->errors();
  EXPECT_NE(server->errors().find("no TLS key and certificate"), std::string::npos)
      << server->errors();
  // This was the only port, and the program ends with status 1. Compare the mismatched key above,
  // where a second port keeps it running.
  EXPECT_EQ(server->wait_for_exit(5s), std::optional<int>(1));
  EXPECT_EQ(server->output().find("Listening on ssl port: "), std::string::npos)
      << server->output();
  EXPECT_FALSE(test::is_listening(port));
}

// The counterpart for YAML: with port 8443 the host key ends in "08443" while the TLS entry is for
// 8443. The texts differ, so the host gets a plain listener on the same numeric port and the TLS
// entry does not apply to it.
TEST_F(TlsServerTest, AHostPortWithLeadingZeroGetsAPlainListener) {
  const std::uint16_t port = free_port();
  const auto server = start_with({{"a:0" + std::to_string(port), make_root("www", abc), {}}},
                                 {{port, files_->key, files_->cert}});
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();
  // The Host line names no configured site, yet the port's only site answers.
  const test::Received received = test::exchange(port, get("/index.html", "x"));
  EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << received.bytes;
  // The log repeats the port as it was written, with its zero.
  EXPECT_TRUE(server->wait_for_output("Listening on normal port: 0" + std::to_string(port)));
}

// The port's certificate is the same whichever site is asked for; the Host line inside the
// encrypted request picks the document.
TEST_F(TlsServerTest, TwoHostsOnOneTlsPortAreServedWithItsOneCertificate) {
  const std::uint16_t port = free_port();
  const std::string alpha = "alpha:" + std::to_string(port);
  const std::string beta = "beta:" + std::to_string(port);
  const auto server = start_with(
      {{alpha, make_root("alpha", "alpha page"), {}}, {beta, make_root("beta", "beta page"), {}}},
      {{port, files_->key, files_->cert}});
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->errors();

  struct Case {
    std::string host;
    std::string body;
  };
  const Case cases[] = {{alpha, "alpha page"}, {beta, "beta page"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Goes through the client step by step instead of calling `tls_exchange`, because the
    // certificate has to be read from the live SSL object between handshake and request.
    TlsClient client(test::connect_with_timeout(port));
    ASSERT_TRUE(client.handshake());
    // A get0 call lends the certificate without adding a reference: it must not be freed here and
    // is valid only while `client` keeps its SSL object.
    X509* peer = SSL_get0_peer_certificate(client.ssl());
    ASSERT_NE(peer, nullptr);
    std::array<char, 256> subject{};
    // Writes at most 256 bytes including the terminating null. This old form puts a slash before
    // each part, hence "/CN=localhost" here but "CN=localhost" in the `s_client` reports further
    // down.
    X509_NAME_oneline(X509_get_subject_name(peer), subject.data(), subject.size());
    EXPECT_STREQ(subject.data(), "/CN=localhost");
    ASSERT_TRUE(client.write_all(get("/", c.host)));
    const test::SplitResponse response = test::split_response(client.read_all());
    EXPECT_TRUE(response.head.starts_with("HTTP/1.1 200 OK\r\n")) << response.head;
    EXPECT_EQ(response.body, c.body);
  }
  EXPECT_TRUE(server->wait_for_output("Requested host: " + alpha));
  EXPECT_TRUE(server->wait_for_output("Requested host: " + beta));
}

// A Host line without a port takes the default of the scheme, 443 on a TLS port, even though the
// server listens elsewhere. The completed name matches no configured host, and the request is
// still answered with 200.
TEST_F(TlsServerTest, AHostWithoutPortIsCompletedWith443) {
  const std::uint16_t port = free_port();
  const auto server = start_tls_port(port);
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->errors();

  const TlsExchange exchange = test::tls_exchange(port, get("/", "alpha"));
  EXPECT_TRUE(exchange.response.starts_with("HTTP/1.1 200 OK\r\n")) << exchange.response;
  // This matches the start of the message and only makes sure it has arrived. The search below
  // compares whole messages, so "alpha" with another port, or with none, would not pass.
  ASSERT_TRUE(server->wait_for_output("Requested host: alpha"));
  const std::vector<std::string> messages = test::log_messages(server->output());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Requested host: alpha:443"),
            messages.end())
      << server->output();
}

TEST_F(TlsServerTest, BasicAuthenticationOverTls) {
  const std::uint16_t port = free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto authfile = dir_.write("users", "user:c2VjcmV0\n");  // password "secret"
  // The user file is attached to the host entry, which `start_tls_port` has no way to give; hence
  // the YAML form.
  const auto server =
      start_with({{host, make_root("www", abc), authfile}}, {{port, files_->key, files_->cert}});
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->errors();

  struct Case {
    const char* name;
    // Carries its own line end, so the empty string leaves the request without the header
    // altogether.
    std::string authorization;
    std::string status_line;
    bool challenged;
  };
  const Case cases[] = {
      {"no credentials", "", "HTTP/1.1 401 Unauthorized\r\n", true},
      {"wrong password", "Authorization: Basic dXNlcjp3cm9uZw==\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", true},
      {"right credentials", "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n", "HTTP/1.1 200 OK\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because `get` has no place for a further header.
    const std::string request =
        "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n" + c.authorization + "\r\n";
    const TlsExchange exchange = test::tls_exchange(port, request);
    const test::SplitResponse response = test::split_response(exchange.response);
    EXPECT_TRUE(response.head.starts_with(c.status_line)) << response.head;
    const std::string challenge_line = "\r\n" + std::string(challenge) + "\r\n";
    // Compares presence with expectation in both directions: a missing challenge on a 401 fails,
    // and so does a challenge sent with a 200. The surrounding line ends make sure the header
    // matches as a whole line.
    EXPECT_EQ(response.head.find(challenge_line) != std::string::npos, c.challenged)
        << response.head;
    if (!c.challenged) {
      EXPECT_EQ(response.body, abc);
    }
  }
}

TEST_F(TlsServerTest, AClientThatClosesAfterTheHandshakeDoesNoHarm) {
  const std::uint16_t port = free_port();
  const auto server = start_tls_port(port);
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->errors();

  // Repeated so that a server losing something with each abandoned connection has a chance to show
  // it in the requests that follow.
  for (int i = 0; i < 5; ++i) {
    TlsClient client(test::connect_with_timeout(port));
    ASSERT_TRUE(client.handshake());
    client.close_socket();
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 5; ++i) {
    const TlsExchange exchange = test::tls_exchange(port, get("/index.html", host));
    EXPECT_EQ(test::split_response(exchange.response).body, abc);
  }
  // Still running, and nothing was written to standard error about the clients that left.
  EXPECT_FALSE(server->wait_for_exit(0ms).has_value());
  EXPECT_EQ(server->errors(), "");
}

// The openssl command line tool, found on PATH; empty when there is none.
std::string openssl_tool() {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated like an empty one: the loop is not entered and the result is empty.
  // The view points into the environment's own string, so nothing is copied while splitting.
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    // For "/a:/b" the first round finds the colon at 2 and tries /a/openssl, then drops three
    // characters and tries /b/openssl. In the last part `find` gives npos, `substr` takes all that
    // is left, and the break below ends the search.
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(rest.substr(0, colon)) / "openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// What `openssl s_client` reported of its connections.
struct ClientReport {
  std::string subject;   // "CN=..." of the server's certificate, spaces removed
  std::string alpn;      // "http/1.1", or "" when none was negotiated
  std::string protocol;  // of the first connection: "TLSv1.3", "(NONE)" when it failed
  // Counts the "New, " lines, one for each connection made with a full handshake. A failed
  // connection prints such a line too, so read it together with `protocol`.
  std::size_t new_sessions = 0;
  std::size_t reused_sessions = 0;
  std::string output;
};

// Works on the tool's printed text line by line and ignores what it does not know. A field stays
// empty or zero when its line never appears, so tests pass `output` along to explain a mismatch.
ClientReport parse_client_report(const test::ProcessResult& result) {
  ClientReport report;
  report.output = result.out;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // Only the first subject is kept, so reconnections cannot overwrite it.
    if (line.starts_with("subject=") && report.subject.empty()) {
      // Depending on its version the tool prints "CN = localhost" or "CN=localhost"; without
      // spaces both compare equal.
      std::erase(line, ' ');
      report.subject = line.substr(std::string_view("subject=").size());
    } else if (line.starts_with("ALPN protocol: ")) {
      report.alpn = line.substr(std::string_view("ALPN protocol: ").size());
    } else if (line.starts_with("New, ")) {
      ++report.new_sessions;
      // Takes the word between the first two commas. In "New, TLSv1.3, Cipher is ..." it begins at
      // 5 and the next comma is at 12, so 12 - 5 = 7 characters give "TLSv1.3".
      if (report.protocol.empty()) report.protocol = line.substr(5, line.find(',', 5) - 5);
    } else if (line.starts_with("Reused, ")) {
      ++report.reused_sessions;
    }
  }
  return report;
}

// One host of a generated configuration, with its own pair when `pair` is set.
std::string host_yaml(const std::string& key, const std::filesystem::path& root,
                      const TlsFiles* pair = nullptr) {
  // Indentation carries the YAML structure: the host key is two spaces deep and its settings four.
  // The result has to follow directly after a "hosts:" line or another host.
  std::string yaml = "  \"" + key + "\":\n    root: \"" + root.string() + "\"\n";
  // Without a pair the host has no key or certificate lines and falls back on those of the TLS
  // entry for its port.
  if (pair != nullptr) {
    yaml += "    key: \"" + pair->key.string() + "\"\n";
    yaml += "    cert: \"" + pair->cert.string() + "\"\n";
  }
  return yaml;
}

// Two sites on one TLS port with pairs of their own (CN=alpha.example and
// CN=beta.example) beside a site on the port's pair (CN=localhost), each
// document telling which site answered.
class TlsHostsTest : public TlsServerTest {
 protected:
  static void SetUpTestSuite() {
    // A static function of the same name hides the base class's, and GoogleTest calls only this
    // one. Without the explicit call `files_` would stay null and `ssl_yaml` would dereference it.
    TlsServerTest::SetUpTestSuite();
    alpha_dir_ = std::make_unique<TempDir>();
    // The name given becomes the certificate's CN, by which the tests tell which pair the server
    // presented.
    alpha_ = std::make_unique<TlsFiles>(test::write_tls_files(*alpha_dir_, "alpha.example"));
    beta_dir_ = std::make_unique<TempDir>();
    beta_ = std::make_unique<TlsFiles>(test::write_tls_files(*beta_dir_, "beta.example"));
  }
  static void TearDownTestSuite() {
    alpha_.reset();
    alpha_dir_.reset();
    beta_.reset();
    beta_dir_.reset();
    TlsServerTest::TearDownTestSuite();
  }

  void SetUp() override {
    openssl_ = openssl_tool();
    // Skipping in SetUp also keeps the test body from running, so the bodies can rely on
    // `openssl_` being set.
    if (openssl_.empty()) GTEST_SKIP() << "the openssl tool is not installed";
  }

  // The TLS entry of `port` with the suite's port pair and `extra` lines.
  static std::string ssl_yaml(std::uint16_t port, const std::string& extra = "") {
    // Ends right after the port's settings, so `extra` must be indented by four spaces and end
    // with a line break to belong to the same entry.
    return "ssl:\n  " + std::to_string(port) + ":\n    key: \"" + files_->key.string() +
           "\"\n    cert: \"" + files_->cert.string() + "\"\n" + extra;
  }

  // The three sites on `port`, with `extra` lines in the TLS entry and
  // `top` lines at the top level. Beta's key is written in capitals.
  std::unique_ptr<ServerProcess> start_sites(std::uint16_t port, const std::string& extra,
                                             const std::string& top = "") {
    const std::string p = ":" + std::to_string(port);
    const std::string yaml =
        "hosts:\n" + host_yaml("www.example" + p, make_root("www", "www page")) +
        host_yaml("alpha.example" + p, make_root("alpha", "alpha page"), alpha_.get()) +
        host_yaml("Beta.Example" + p, make_root("beta", "beta page"), beta_.get()) +
        ssl_yaml(port, extra) + top + "loglevel: debug\n";
    return test::start_server(dir_.write("tolvar.yaml", yaml), dir_.path());
  }

  // Runs s_client against 127.0.0.1:`port` with `options`, sending `input`.
  ClientReport s_client(std::uint16_t port, const std::vector<std::string>& options,
                        const std::string& input = "") const {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    test::RunOptions run;
    // The limit keeps a connection that never ends from hanging the whole test run.
    run.timeout = 20s;
    run.input = input;
    // Only the printed text is used; the exit status is dropped here.
    return parse_client_report(test::run_process(openssl_, args, run));
  }

  std::string openssl_;
  static std::unique_ptr<TempDir> alpha_dir_;
  static std::unique_ptr<TlsFiles> alpha_;
  static std::unique_ptr<TempDir> beta_dir_;
  static std::unique_ptr<TlsFiles> beta_;
};
std::unique_ptr<TempDir> TlsHostsTest::alpha_dir_;
std::unique_ptr<TlsFiles> TlsHostsTest::alpha_;
std::unique_ptr<TempDir> TlsHostsTest::beta_dir_;
std::unique_ptr<TlsFiles> TlsHostsTest::beta_;

// The two names are independent. The one sent in the handshake picks the certificate, with the
// port's pair as the fallback; the Host line picks the site. The rows for an unknown name and for
// "the name does not choose the site" set them against each other.
TEST_F(TlsHostsTest, TheServerNameChoosesTheCertificateAndTheHostLineTheSite) {
  const std::uint16_t port = free_port();
  const auto server = start_sites(port, "    protocols: [TLSv1.2, TLSv1.3]\n");
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->errors();
  const std::string p = ":" + std::to_string(port);
  struct Case {
    const char* name;
    std::vector<std::string> server_name;  // the s_client options that set it
    std::string host;                      // the Host line
    const char* subject;
    const char* body;
  };
  const Case cases[] = {
      {"alpha by name",
       {"-servername", "alpha.example"},
       "alpha.example" + p,
       "CN=alpha.example",
       "alpha page"},
      {"beta, its key written in capitals, with the root's dot",
       {"-servername", "beta.example."},
       "Beta.Example" + p,
       "CN=beta.example",
       "beta page"},
      {"alpha in capitals",
       {"-servername", "ALPHA.EXAMPLE"},
       "alpha.example" + p,
       "CN=alpha.example",
       "alpha page"},
      {"a site on the port's pair",
       {"-servername", "www.example"},
       "www.example" + p,
       "CN=localhost",
       "www page"},
      {"an unknown name",
       {"-servername", "other.example"},
       "alpha.example" + p,
       "CN=localhost",
       "alpha page"},
      {"no name", {"-noservername"}, "unknown.example" + p, "CN=localhost", "www page"},
      {"the name does not choose the site",
       {"-servername", "alpha.example"},
       "www.example" + p,
       "CN=alpha.example",
       "www page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two connections for each row: this one is for the certificate's subject, which `-quiet`
    // would leave out of the second one's output.
    const ClientReport handshake = s_client(port, c.server_name);
    EXPECT_EQ(handshake.subject, c.subject) << handshake.output;
    // -quiet shows the answer alone. Its exit status is left aside: a close
    // without a close alert counts as an error to s_client.
    std::vector<std::string> options = c.server_name;
    // `-ign_eof` keeps the tool connected after its input has ended, so that it stays to read the
    // answer until the server closes.
    options.insert(options.end(), {"-ign_eof", "-quiet"});
    const ClientReport answer = s_client(port, options, get("/index.html", c.host));
    EXPECT_TRUE(answer.output.starts_with("HTTP/1.1 200 OK\r\n")) << answer.output;
    EXPECT_EQ(test::split_response(answer.output).body, c.body);
  }
  EXPECT_EQ(server->errors(), "");
}

TEST_F(TlsHostsTest, Tls13AndAlpnOnlyWithTheNewSettings) {
  struct Case {
    const char* name;
    std::string extra;  // in the TLS entry
    std::string top;    // at the top level
    bool tls13;
  };
  // The last row sets no protocols and still expects ALPN further down: hosts with pairs of their
  // own are enough to turn it on, but not TLS 1.3.
  const Case cases[] = {
      {"TLS 1.2 and 1.3", "    protocols: [TLSv1.2, TLSv1.3]\n", "", true},
      {"TLS 1.3 alone", "    protocols: [TLSv1.3]\n", "", true},
      {"TLS 1.2 given", "    protocols: [TLSv1.2]\n", "", false},
      {"hosts with pairs of their own alone", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = free_port();
    const auto server = start_sites(port, c.extra, c.top);
    // Waits for the TCP port only, which suits the row that serves TLS 1.3 alone as well as the
    // others.
    ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();
    const ClientReport tls13 = s_client(port, {"-tls1_3", "-servername", "alpha.example"});
    // Two truth values are compared, so TLS 1.3 succeeding where it should be off fails the test
    // as well.
    EXPECT_EQ(tls13.protocol == "TLSv1.3", c.tls13) << tls13.output;
    // The client puts h2 first; the server must pass over it and choose http/1.1.
    const ClientReport alpn =
        s_client(port, {"-alpn", "h2,http/1.1", "-servername", "alpha.example"});
    EXPECT_EQ(alpn.alpn, "http/1.1") << alpn.output;
    EXPECT_EQ(alpn.subject, "CN=alpha.example");
    // An offer without http/1.1 fails no handshake.
    const ClientReport h2_only = s_client(port, {"-alpn", "h2"});
    // A subject in the report proves that the handshake got through. No server name is given, so
    // the port's own pair is expected.
    EXPECT_EQ(h2_only.subject, "CN=localhost") << h2_only.output;
    EXPECT_NE(h2_only.output.find("No ALPN negotiated"), std::string::npos) << h2_only.output;
  }
}

TEST_F(TlsHostsTest, APortWithoutNewSettingsAnswersNoAlpnUnlessConnectionsAreKept) {
  struct Case {
    const char* name;
    std::string top;  // top-level lines
    bool alpn;
  };
  // Only a time above zero counts as keeping connections; a request limit alone or a time of zero
  // leaves the port as it was.
  const Case cases[] = {
      {"no new settings", "", false},
      {"a request limit without a time", "keepalive_requests: 10\n", false},
      {"a zero time", "keepalive_timeout: 0\n", false},
      {"kept connections", "keepalive_timeout: 5\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = free_port();
    // Written out here instead of using `start_sites`, whose hosts with pairs of their own would
    // switch ALPN on in every row.
    const std::string yaml =
        "hosts:\n" +
        host_yaml("www.example:" + std::to_string(port), make_root("www", "www page")) +
        ssl_yaml(port) + c.top;
    const auto server = test::start_server(dir_.write("tolvar.yaml", yaml), dir_.path());
    ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();
    const ClientReport alpn = s_client(port, {"-alpn", "http/1.1", "-servername", "www.example"});
    EXPECT_EQ(alpn.protocol, "TLSv1.2") << alpn.output;
    EXPECT_EQ(alpn.alpn, c.alpn ? "http/1.1" : "") << alpn.output;
    // An empty `alpn` could also come from a run that broke off early. The tool's own statement
    // that nothing was negotiated settles it.
    EXPECT_EQ(alpn.output.find("No ALPN negotiated") != std::string::npos, !c.alpn) << alpn.output;
    EXPECT_NE(s_client(port, {"-tls1_3"}).protocol, "TLSv1.3");
  }
}

// Resumption is tried on a host's own pair and on the port's pair, since the server name decides
// which of them a connection uses.
TEST_F(TlsHostsTest, SessionsResumeOnTheHostsPairAndThePorts) {
  const std::uint16_t port = free_port();
  const auto server = start_sites(port, "    protocols: [TLSv1.2, TLSv1.3]\n");
  ASSERT_TRUE(test::wait_until_tls_serves(port)) << server->errors();
  // TLS 1.2: -reconnect connects five more times with the first session.
  for (const std::string name : {"alpha.example", "www.example"}) {
    SCOPED_TRACE(name);
    const ClientReport report = s_client(port, {"-tls1_2", "-servername", name, "-reconnect"});
    // One full handshake and five resumed ones. A server that could not resume would show six new
    // sessions and none reused.
    EXPECT_EQ(report.new_sessions, 1U) << report.output;
    EXPECT_EQ(report.reused_sessions, 5U) << report.output;
  }
  // TLS 1.3 tickets come after the handshake, which -reconnect does not wait
  // for: the session is stored after a whole request and given back.
  const std::string host = "alpha.example:" + std::to_string(port);
  const std::string session = (dir_.path() / "session.pem").string();
  // The request and `-ign_eof` hold the connection open long enough for the ticket to arrive, and
  // `-sess_out` writes the session to the file.
  const ClientReport first =
      s_client(port, {"-tls1_3", "-servername", "alpha.example", "-ign_eof", "-sess_out", session},
               get("/index.html", host));
  EXPECT_EQ(first.new_sessions, 1U) << first.output;
  EXPECT_EQ(first.subject, "CN=alpha.example");
  const ClientReport again =
      s_client(port, {"-tls1_3", "-servername", "alpha.example", "-ign_eof", "-sess_in", session},
               get("/index.html", host));
  // Both counts are needed: a ticket the server turned down would lead to a full handshake, which
  // still succeeds but counts as new.
  EXPECT_EQ(again.new_sessions, 0U) << again.output;
  EXPECT_EQ(again.reused_sessions, 1U) << again.output;
  // A resumed handshake sends no certificate; the subject printed comes from the stored session.
  EXPECT_EQ(again.subject, "CN=alpha.example");
  // Without `-quiet` the answer is surrounded by the tool's own text, so the page is searched for
  // behind the blank line that ends its head.
  EXPECT_NE(again.output.find("\r\n\r\nalpha page"), std::string::npos) << again.output;
}

TEST_F(TlsHostsTest, AHostPairThatCannotBeLoadedKeepsItsPortClosedAndNamesTheHostAndFile) {
  const std::uint16_t tls_port = free_port();
  const std::uint16_t plain_port = free_port();
  const std::string t = std::to_string(tls_port);
  const std::filesystem::path missing = dir_.path() / "missing.key";
  // The certificate is real and only the key's path leads nowhere, so the message has one possible
  // cause. The last member stays empty because `host_yaml` reads just the key and the certificate.
  const TlsFiles broken{missing, alpha_->cert, {}};
  const std::string yaml =
      "hosts:\n" + host_yaml("www.example:" + t, make_root("www", "www page")) +
      host_yaml("alpha.example:" + t, make_root("alpha", "alpha page"), &broken) +
      host_yaml("plain.example:" + std::to_string(plain_port), make_root("plain", "plain page")) +
      ssl_yaml(tls_port);
  const auto server = test::start_server(dir_.write("tolvar.yaml", yaml), dir_.path());
  ASSERT_TRUE(server->wait_for_errors("\n")) << server->output();
  // The only line: the port's failure.
  const std::string errors = server->errors();
  // `rfind` with position 0 can match only at the very start, so a result of 0 means "begins
  // with". The text behind "error:" is OpenSSL's and is checked only for its reason below.
  EXPECT_EQ(
      errors.rfind("tolvar: cannot listen on port " + t + ": TLS set-up of port " + t +
                       " failed: host \"alpha.example:" + t +
                       "\": cannot load the private key file \"" + missing.string() + "\": error:",
                   0),
      0U)
      << errors;
  EXPECT_NE(errors.find("No such file or directory"), std::string::npos) << errors;
  ASSERT_TRUE(test::wait_until_listening(plain_port)) << server->output();
  const test::Received received =
      test::exchange(plain_port, get("/index.html", "plain.example:" + std::to_string(plain_port)));
  EXPECT_EQ(test::split_response(received.bytes).body, "plain page");
  EXPECT_FALSE(test::is_listening(tls_port));
}

}  // namespace
}  // namespace tolvar
