// Configuration errors and command-line usage through the real binary: the
// process must end at once with the right status and streams.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Starts the server binary with faulty configuration files, option values and command lines and
// checks how it ends. Most tests walk a table of cases: the input goes through run_tolvar, with a
// temporary directory as the working one, and expect_ended compares status and both streams
// exactly. Rejected files and option values give status 1 and a message that starts with its
// source, while a half-given TLS pair gives status 2 and a usage hint. Other usage errors are
// matched by fragments only, and help and version must succeed. A server that wrongly started
// would keep running and show up as a timeout after 10 seconds.
test::ProcessResult run_tolvar(const std::vector<std::string>& args,
                               const std::filesystem::path& directory) {
  test::RunOptions options;
  options.timeout = 10s;
  options.working_directory = directory.string();
  return test::run_process(test::tolvar_binary().string(), args, options);
}

// The process ended by itself with `status`, nothing on standard output and
// exactly `err` on standard error.
void expect_ended(const test::ProcessResult& result, int status, const std::string& err) {
  // A failure is reported at these lines whichever test called, so callers set SCOPED_TRACE first
  // to name the case. The checks are EXPECTs, so one mismatch does not hide the others.
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, status);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, err);
}

// Shared by the two tests that write files. The message leaves out the path, known only once the
// file is written, and the final newline; the tests add both.
struct FatalCase {
  std::string name;
  std::string file_content;  // written to the configuration file
  std::string message;       // after "<path>: "
};

TEST(ConfigErrors, FatalConfigurationFilesEndTheProgramWithStatusOne) {
  const test::TempDir dir;
  const std::vector<FatalCase> cases = {
      {"empty file", "", "no YAML document"},
      {"invalid YAML", "hosts: [\n",
       "invalid YAML at line 2, column 1: end of sequence flow not found"},
      {"not UTF-8", "hosts:\n  caf\xe9: {}\nssl: {}\n",
       "the configuration file is not valid UTF-8"},
      {"no hosts", "ssl: {}\n", "\"hosts\" must be a mapping (it may be empty), found nothing"},
      {"host key not a string", "hosts:\n  8080: {}\nssl: {}\n",
       "hosts: key 8080: a host key must be a string, found an integer"},
      {"no ssl", "hosts:\n  a.org: {}\n",
       "\"ssl\" must be a mapping (it may be empty), found nothing"},
      {"quoted TLS port", "hosts: {}\nssl:\n  \"443\": {key: k, cert: c}\n",
       "ssl: key \"443\": a TLS port must be an integer, found a string"},
      {"TLS entry without cert", "hosts: {}\nssl:\n  443:\n    key: k.pem\n",
       "ssl: key 443: \"cert\" must be a string, found nothing"},
      {"redirect target with a line break",
       "hosts:\n  \"a:8080\":\n    redirect_to: \"https://a.org/\\r\\nSet-Cookie: x=1\"\nssl: {}\n",
       "hosts: \"a:8080\": \"redirect_to\" must not hold control characters, found "
       "\"https://a.org/\\r\\nSet-Cookie: x=1\""},
      {"a client rate of nothing", "hosts: {}\nssl: {}\nports:\n  8080: {client_rate: 0}\n",
       "ports: key 8080: \"client_rate\" must be an integer from 1 to 1000000 (requests per "
       "second), found 0"},
      {"a client burst without a rate",
       "hosts: {}\nssl: {}\nports:\n  8080: {client_connections: 4, client_burst: 9}\n",
       "ports: key 8080: \"client_burst\" needs \"client_rate\", found none"},
      {"unknown keys are not printed when the file is fatal",
       "hosts:\n  a.org: {rot: x, redirect_to: \"\\t\"}\nssl: {}\n",
       "hosts: \"a.org\": \"redirect_to\" must not hold control characters, found \"\\t\""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FatalCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // The index gives each case its own file, config0.yaml, config1.yaml and so on. The path is
    // kept as a string because the message must begin with it exactly as passed to -f.
    const std::string path =
        dir.write("config" + std::to_string(i) + ".yaml", c.file_content).string();
    // In file mode the other options have no effect, the level included.
    const test::ProcessResult result =
        run_tolvar({"-f", path, "-p", "9", "-l", "debug"}, dir.path());
    // The comparison is exact, so a second line fails the case. That is what tests the entry with
    // "rot": its unknown key must go unmentioned, and only the fatal "redirect_to" message may
    // appear.
    expect_ended(result, 1, path + ": " + c.message + "\n");
  }
}

// Header rules that would forge or break heads stop the start, naming the
// host, the rule and the field.
TEST(ConfigErrors, HeaderRulesThatWouldBreakHeadsEndTheProgram) {
  const test::TempDir dir;
  // The start shared by all three messages. Rules are counted from 1, so the single rule in each
  // file is "rule 1".
  const std::string rule = "hosts: \"a.org\": \"headers\": rule 1: \"set\": ";
  // Each case breaks a different part of a rule: the value, the spelling of the name, and a
  // well-spelled name that is reserved for the server.
  const std::vector<FatalCase> cases = {
      {"a value with CR LF",
       "hosts:\n  a.org:\n    headers:\n      - {match: \"*\", set: {X-A: \"a\\r\\nB: c\"}}\n"
       "ssl: {}\n",
       rule + "\"X-A\" must not hold control characters, found \"a\\r\\nB: c\""},
      {"a name with a space",
       "hosts:\n  a.org:\n    headers:\n      - {match: \"*\", set: {\"X A\": b}}\nssl: {}\n",
       rule + "\"X A\" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only)"},
      {"Content-Length as a name",
       "hosts:\n  a.org:\n    headers:\n      - {match: \"*\", set: {Content-Length: \"1\"}}\n"
       "ssl: {}\n",
       rule + "\"Content-Length\" cannot be set (the server writes it, or it frames the answer)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FatalCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path =
        dir.write("rules" + std::to_string(i) + ".yaml", c.file_content).string();
    expect_ended(run_tolvar({"-f", path}, dir.path()), 1, path + ": " + c.message + "\n");
  }
}

TEST(ConfigErrors, UnreadableFilesEndTheProgramWithStatusOne) {
  const test::TempDir dir;
  // A directory in spite of its extension, so the path exists but holds no text to read. Its
  // message says "cannot read", where the missing file gives "cannot open".
  std::filesystem::create_directory(dir.path() / "folder.yaml");
  struct Case {
    std::string name;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing file", "missing.yaml",
       "missing.yaml: cannot open the configuration file: No such file or directory"},
      {"directory", "folder.yaml",
       "folder.yaml: cannot read the configuration file: it is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The paths are relative and resolve against the working directory; the message repeats them
    // as typed. The long --file is used here, where the tests above use -f.
    const test::ProcessResult result = run_tolvar({"--file", c.path}, dir.path());
    expect_ended(result, 1, c.message + "\n");
  }
}

TEST(ConfigErrors, FatalOptionValuesEndTheProgramWithStatusOne) {
  const test::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  // Unlike in the YAML cases, the arguments hold the raw bytes themselves: 0xff, which never
  // occurs in UTF-8, and a real CR LF. The messages print them escaped and give the option's long
  // name, so -h is reported as --host and -t as --redirect_to.
  const std::vector<Case> cases = {
      {"host not UTF-8",
       {"-h", "a\xff", "-p", "9"},
       "command line: --host: the value \"a\\xff\" is not valid UTF-8\n"},
      {"redirect target with a control character",
       {"-p", "9", "-t", "https://a.org/\r\nX: y"},
       "command line: --redirect_to: the value \"https://a.org/\\r\\nX: y\" holds a control "
       "character\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ended(run_tolvar(c.args, dir.path()), 1, c.err);
  }
}

TEST(ConfigErrors, HalfATlsSettingEndsTheProgramWithStatusTwo) {
  const test::TempDir dir;
  // For an option left out altogether. The other text, one_empty, is for both options given but
  // only one of them naming a file.
  const std::string apart =
      "tolvar: -k/--key and -c/--cert must be given together\n"
      "Usage: tolvar [OPTIONS]\n"
      "Run with --help for more information.\n";
  const std::string one_empty =
      "tolvar: -k/--key and -c/--cert must both name a file or both be empty\n"
      "Usage: tolvar [OPTIONS]\n"
      "Run with --help for more information.\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  // Neither site.key nor site.crt is ever created, so the complaint must be about the pairing and
  // not about a file that cannot be opened.
  const std::vector<Case> cases = {
      {"key alone", {"-p", "9", "-k", "site.key"}, apart},
      {"certificate alone", {"-p", "9", "--cert=site.crt"}, apart},
      {"empty certificate", {"-p", "9", "-k", "site.key", "-c", ""}, one_empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProcessResult result = run_tolvar(c.args, dir.path());
    expect_ended(result, 2, c.err);
  }
}

// error_part is a fragment that must occur somewhere on standard error, so the rest of the message
// may change without breaking the test.
struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  std::string error_part;
};

TEST(ConfigErrors, UsageErrorsEndTheProgramWithFailure) {
  const test::TempDir dir;
  // A short option is reported by its long name: "-p" without a value must mention --port. "-h"
  // fails in the same way, as it stands for --host here and not for help, and "-p 1 --port 2"
  // counts as one option given twice.
  const std::vector<UsageCase> cases = {
      {"unknown option", {"-x"}, "-x"},
      {"unknown long option", {"--listen", "80"}, "--listen"},
      {"option without value", {"-p"}, "--port"},
      {"-h is the host option", {"-h"}, "--host"},
      {"repeated option", {"-p", "1", "--port", "2"}, "--port"},
      {"positional argument", {"serve"}, "serve"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProcessResult result = run_tolvar(c.args, dir.path());
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(result.exit_status, 0);
    // An exit status of -1 stands for a process ended by a signal. It would pass the non-zero
    // check above, so a crash has to be ruled out separately.
    EXPECT_NE(result.exit_status, -1) << "ended by signal " << result.signal;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.error_part), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Usage: tolvar [OPTIONS]"), std::string::npos) << result.err;
  }
}

TEST(ConfigErrors, HelpAndVersionEndTheProgramWithSuccess) {
  const test::TempDir dir;
  const test::ProcessResult help = run_tolvar({"--help"}, dir.path());
  EXPECT_FALSE(help.timed_out);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, "");
  // Only the start of the help text is fixed, so options can be added without touching this test.
  EXPECT_EQ(help.out.rfind("Tolvar 2\nUsage: tolvar [OPTIONS]\n", 0), 0u) << help.out;
  // Samples of the option list, compared with their column spacing and line end. The first also
  // shows that -h belongs to --host.
  const std::vector<std::string> option_lines = {
      "  -h,--host host              The host to run\n",
      "  -f,--file file              The document conf\n",
      "  -a,--authfile authfile      Path to the authentication file for basic auth\n",
  };
  for (const std::string& line : option_lines) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }

  // Both spellings must print exactly the one version line, with nothing after it.
  for (const std::string flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    const test::ProcessResult version = run_tolvar({flag}, dir.path());
    EXPECT_FALSE(version.timed_out);
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "Tolvar 2\n");
    EXPECT_EQ(version.err, "");
  }
}

}  // namespace
}  // namespace tolvar
