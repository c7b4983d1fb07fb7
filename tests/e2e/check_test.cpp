// tolvar --check through the real binary: the whole configuration is read
// and checked, a summary or the start's own messages are printed, and
// nothing is listened on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"
#include "support/tls_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the server binary with --check on configurations in a temporary directory and compares its
// exit status, standard output and standard error with expected text. run_check puts --check in
// front of the given arguments, makes the directory the working one, so that configurations can be
// named by bare file name, and limits the run to 20 seconds. GoogleTest builds the CheckExamples
// fixture anew for each test, and a test that needs another configuration writes it into the same
// directory first. An accepted configuration gives status 0, a first line naming its source and
// then the summary lines; one that could not start gives status 1.
test::ProcessResult run_check(const std::vector<std::string>& args, const fs::path& directory) {
  test::RunOptions options;
  options.timeout = 20s;
  options.working_directory = directory.string();
  std::vector<std::string> with_check = {"--check"};
  with_check.insert(with_check.end(), args.begin(), args.end());
  return test::run_process(test::tolvar_binary().string(), with_check, options);
}

// The examples with what they name made beside them: the site folders and
// a key and certificate under every name the TLS examples use.
class CheckExamples : public ::testing::Test {
 protected:
  CheckExamples() {
    // The target directory exists already, so the contents of examples land directly in it and
    // tests can say "tolvar.yaml" without a folder. Without the recursive option, subfolders would
    // be left out.
    fs::copy(fs::path(TOLVAR_SOURCE_DIR) / "examples", dir.path(), fs::copy_options::recursive);
    // The folders may stay empty, they only have to exist: a root that is missing is named on
    // standard error, and the examples must leave that stream empty.
    for (const char* site : {"www", "shop", "blog", "app", "private"}) {
      fs::create_directories(dir.path() / "sites" / site);
    }
    fs::create_directories(dir.path() / "welcomepage");
    tls = test::write_tls_files(dir);
    fs::create_directories(dir.path() / "tls");
    for (const char* name : {"secure.example.test", "www.example.test", "shop.example.test"}) {
      // One generated pair serves under all three names. copy_file throws if the target exists, so
      // an example file of the same name would fail the fixture rather than be replaced.
      fs::copy_file(tls.key, dir.path() / "tls" / (std::string(name) + ".key"));
      fs::copy_file(tls.cert, dir.path() / "tls" / (std::string(name) + ".crt"));
    }
  }

  test::TempDir dir;
  test::TlsFiles tls;
};

// Guards the shipped examples: an edit to one of them that adds a warning or changes a listed
// port, protocol or host count fails here, and the table has to follow.
TEST_F(CheckExamples, EveryExampleIsValidAndSummarised) {
  const struct {
    std::string file;
    // An empty list leaves the port lines unchecked and asks only that at least one line follows
    // the first.
    std::vector<std::string> summary;  // lines after the first
  } cases[] = {
      {"tolvar.yaml", {}},
      {"multi-host.yaml", {}},
      {"static-site.yaml",
       {"port 8080: HTTP on 0.0.0.0, 2 hosts (first: blog.example.test:8080)",
        "port 8081: HTTP on 0.0.0.0, 1 host (first: www.blog.example.test:8081)"}},
      {"tls.yaml",
       {"port 8443: TLS (TLSv1.2) on 0.0.0.0, 1 host (first: secure.example.test:8443)",
        "port 8080: HTTP on 0.0.0.0, 1 host (first: secure.example.test:8080)"}},
      {"tls-hosts.yaml",
       {"port 443: TLS (TLSv1.2, TLSv1.3) on 0.0.0.0, 2 hosts (first: www.example.test:443)"}},
      {"balanced.yaml",
       {"port 8080: HTTP on 127.0.0.1, PROXY header, 1 host (first: www.example.test:8080)",
        "port 8081: HTTP on ::, 1 host (first: www.example.test:8081)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const test::ProcessResult result = run_check({"-f", c.file}, dir.path());
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = test::complete_lines(result.out);
    // front() and begin() + 1 below need at least one line. The ASSERT leaves the whole test, so
    // later examples are not tried after such a failure.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.file + ": the configuration is valid");
    if (c.summary.empty()) {
      EXPECT_GE(lines.size(), 2u) << result.out;
    } else {
      // The whole list is compared, so an extra, missing or reordered line fails too. For tls.yaml
      // the line of 8443 must come before that of 8080, so the order is not by port number.
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.summary);
    }
    // Nothing of a start: no log line, no listening.
    EXPECT_EQ(result.out.find("Listening"), std::string::npos);
    EXPECT_EQ(result.out.find("Starting"), std::string::npos);
  }
}

// Every case must end with status 1 and the reason on standard error, with the same "cannot listen
// on port" start for certificate, key and port number faults.
TEST_F(CheckExamples, WhatWouldFailAtTheStartFailsTheCheck) {
  // A working pair for port 8443. The case of a host's own pair appends it, so that the missing
  // tls/none files are the only fault left in that configuration.
  const std::string good =
      "ssl:\n  8443: {key: " + tls.key.string() + ", cert: " + tls.cert.string() + "}\n";
  const struct {
    std::string name;
    std::string config;
    std::string err_start;  // the first line of standard error begins so
    std::string err_has;    // and holds this
  } cases[] = {
      {"a certificate that does not exist",
       "hosts: {\"a:8443\": {root: sites/www}}\nssl:\n  8443: {key: " + tls.key.string() +
           ", cert: tls/missing.crt}\n",
       "tolvar: cannot listen on port 8443: ", "missing.crt"},
      {"a key that does not belong to the certificate",
       "hosts: {\"a:8443\": {root: sites/www}}\nssl:\n  8443: {key: " + tls.other_key.string() +
           ", cert: " + tls.cert.string() + "}\n",
       "tolvar: cannot listen on port 8443: ", "8443"},
      {"a host's own pair that does not load",
       "hosts: {\"a:8443\": {root: sites/www, key: tls/none.key, cert: tls/none.crt}}\n" + good,
       "tolvar: cannot listen on port 8443: ", "none"},
      {"a port above 65535", "hosts: {\"a:70000\": {root: sites/www}}\nssl: {}\n",
       "tolvar: cannot listen on port 70000: 70000 is not a TCP port number (above 65535)", ""},
      {"a port that is no number", "hosts: {\"a:http\": {root: sites/www}}\nssl: {}\n",
       "tolvar: cannot listen on port http: not a port number", ""},
      {"an error of the file itself", "hosts: {\"a:8080\": {index_pages: yes}}\nssl: {}\n",
       "broken.yaml: hosts: \"a:8080\": \"index_pages\" must be true or false, found a string", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases reuse one file name, which works because run_check returns the finished result
    // before the next write. The last case relies on the name: its message starts with
    // "broken.yaml: ".
    dir.write("broken.yaml", c.config);
    const test::ProcessResult result = run_check({"-f", "broken.yaml"}, dir.path());
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test: it gives 0
    // on a match and npos otherwise.
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.err_has), std::string::npos) << result.err;
  }
}

TEST_F(CheckExamples, WarningsDoNotFailTheCheck) {
  // Two harmless faults in one file: the fixture makes no sites/none folder, and "rot" is no known
  // key. Both must be reported on standard error while the status stays 0 and the summary is still
  // printed.
  dir.write("warned.yaml", "hosts: {\"a:8080\": {root: sites/none, rot: x}}\nssl: {}\n");
  const test::ProcessResult result = run_check({"-f", "warned.yaml"}, dir.path());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.err.find("unknown key \"rot\" ignored (did you mean \"root\"?)"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("sites/none"), std::string::npos) << result.err;
  EXPECT_EQ(result.out,
            "warned.yaml: the configuration is valid\n"
            "port 8080: HTTP on 0.0.0.0, 1 host (first: a:8080)\n");
}

// The metrics line follows the port lines and repeats the configured address, IPv6 brackets
// included, with /metrics added: "[::1]:9145" becomes "[::1]:9145/metrics".
TEST_F(CheckExamples, TheMetricsAddressIsNamed) {
  dir.write("metrics.yaml",
            "hosts: {\"a:8080\": {root: sites/www}}\nssl: {}\nmetrics: \"[::1]:9145\"\n");
  const test::ProcessResult result = run_check({"-f", "metrics.yaml"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "metrics.yaml: the configuration is valid\n"
            "port 8080: HTTP on 0.0.0.0, 1 host (first: a:8080)\n"
            "metrics on [::1]:9145/metrics\n");
}

// An HTTP/3 port is summarised with it, its pair loaded by GnuTLS too: a
// pair that does not load fails the check as it would fail the start.
TEST_F(CheckExamples, Http3PortsAreSummarisedAndTheirPairsLoaded) {
  // The four spaces matter: this text is appended inside the block mapping of key 8443 and must
  // line up with "key" and "cert". HTTP/3 runs over QUIC, which requires TLS 1.3, the one version
  // listed.
  const std::string h3 = "    protocols: [TLSv1.3]\n    http3: true\n";
  dir.write("h3.yaml", "hosts: {\"a:8443\": {root: sites/www}}\nssl:\n  8443:\n    key: " +
                           tls.key.string() + "\n    cert: " + tls.cert.string() + "\n" + h3);
  const test::ProcessResult good = run_check({"-f", "h3.yaml"}, dir.path());
  EXPECT_EQ(good.exit_status, 0) << good.err;
  EXPECT_EQ(good.out,
            "h3.yaml: the configuration is valid\n"
            "port 8443: TLS (TLSv1.3, HTTP/3) on 0.0.0.0, 1 host (first: a:8443)\n");
  // Differs from h3.yaml in the key alone, which does not belong to the certificate, so the
  // failure below can be put down to the pair.
  dir.write("h3-broken.yaml", "hosts: {\"a:8443\": {root: sites/www}}\nssl:\n  8443:\n    key: " +
                                  tls.other_key.string() + "\n    cert: " + tls.cert.string() +
                                  "\n" + h3);
  const test::ProcessResult broken = run_check({"-f", "h3-broken.yaml"}, dir.path());
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_EQ(broken.err.rfind("tolvar: cannot listen on port 8443: ", 0), 0u) << broken.err;
}

TEST_F(CheckExamples, APortInUseIsNotBound) {
  // The check binds nothing, so a port a running server holds is no error.
  const std::string port = std::to_string(test::free_port());
  test::ServerProcess server(test::tolvar_binary(),
                             {"-p", port, "-r", (dir.path() / "sites" / "www").string()});
  // Without this wait the check could run before the server holds the port, and the test would
  // pass without showing anything. The server object stays in scope until the check is done.
  ASSERT_TRUE(server.wait_for_output("Listening on normal port: " + port)) << server.errors();
  const test::ProcessResult result =
      run_check({"-p", port, "-r", (dir.path() / "sites" / "www").string()}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "command line: the configuration is valid\nport " + port +
                            ": HTTP on 0.0.0.0, 1 host (first: 127.0.0.1:" + port + ")\n");
}

}  // namespace
}  // namespace tolvar
