/*
 * Checks how argument lists become either a configuration or the end of the program. Tests get the
 * outcome of build_config through config_text, which writes it as one line of text, or through
 * expect_exit, which demands a ProgramExit. All but the last run a table of cases in one loop,
 * labelled so that a failure names its case. The last calls parse_command_line directly, where
 * options that were not given can still be told from empty ones.
 */
#include "config/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "config/describe_config.hpp"
#include "config/get_config.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using test::describe_config;

// The configuration built from `args`, or a description of how the program
// would end instead.
std::string config_text(const std::vector<std::string>& args) {
  auto outcome = build_config(args);
  if (const auto* config = std::get_if<Config>(&outcome)) return describe_config(*config);
  const auto& exit = std::get<ProgramExit>(outcome);
  // An exit becomes text too, so a case that should have built a configuration fails with the
  // status and message in view. Standard output is left out: --help would read "exit 0: " with
  // nothing after it.
  return "exit " + std::to_string(exit.status) + ": " + exit.err;
}

// Returns the exit that build_config gives for these arguments. If it gives a configuration
// instead, the test is marked as failed and shows that configuration.
ProgramExit expect_exit(const std::vector<std::string>& args) {
  auto outcome = build_config(args);
  if (const auto* exit = std::get_if<ProgramExit>(&outcome)) return *exit;
  // ADD_FAILURE records the failure without returning, which a function with a result needs: the
  // fatal ASSERT macros work only in functions returning void. The caller then goes on with a
  // default ProgramExit.
  ADD_FAILURE() << "the program would start with " << describe_config(std::get<Config>(outcome));
  return {};
}

// The key of the host, then in braces its host, port, root, resources directory, redirect target,
// authentication file and kind of redirect. Nothing between two commas means an empty value, so
// ",,,," after the root stands for three empty settings.
const std::string default_host = "127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,,,temporary}";
// The text for an empty argument list. It must stay below default_host, since constants of one
// file are initialized in the order they are written. An entry in ssl reads port{port,key,cert}.
const std::string defaults = "file=None level=info hosts=[" + default_host + "] ssl=[]";

// One argument list and the exact text it must lead to: the config_text line in the first test,
// the whole of standard error in the tests of exits.
struct ConfigCase {
  std::string name;
  std::vector<std::string> args;
  std::string expected;
};

// Each option must change its own part of the default text and leave the rest alone, in its short,
// long and attached spellings.
TEST(CommandLineConfig, BuildsTheSingleHostFromTheOptions) {
  // Values are taken as they come: the port " x9 " and the level "DEBUG" pass unchanged, and "::1"
  // is joined to its port without brackets, as "::1:8080". Giving -u at all means permanent, even
  // with "no" or bytes that are not UTF-8. An empty -f counts as no file, while "--root=" sets an
  // empty root and leaves the following -p to be read as an option. The literal for the UTF-8 host
  // is split because a hex escape would otherwise swallow the "c" after it.
  const std::vector<ConfigCase> cases = {
      {"no options", {}, defaults},
      {"host short",
       {"-h", "localhost"},
       "file=None level=info hosts=[localhost:8080{localhost,8080,default/welcomepage,,,,"
       "temporary}] ssl=[]"},
      {"host long",
       {"--host", "example.org"},
       "file=None level=info hosts=[example.org:8080{example.org,8080,default/welcomepage,,,,"
       "temporary}] ssl=[]"},
      {"host attached",
       {"-hexample.org"},
       "file=None level=info hosts=[example.org:8080{example.org,8080,default/welcomepage,,,,"
       "temporary}] ssl=[]"},
      {"host after equals",
       {"--host=example.org"},
       "file=None level=info hosts=[example.org:8080{example.org,8080,default/welcomepage,,,,"
       "temporary}] ssl=[]"},
      {"host with colons",
       {"-h", "::1"},
       "file=None level=info hosts=[::1:8080{::1,8080,default/welcomepage,,,,temporary}] ssl=[]"},
      {"host in UTF-8",
       {"-h",
        "b\xc3\xbc"
        "cher.example"},
       "file=None level=info hosts=[b\xc3\xbc"
       "cher.example:8080{b\xc3\xbc"
       "cher.example,8080,"
       "default/welcomepage,,,,temporary}] ssl=[]"},
      {"port 80 keeps the port in the key",
       {"-p", "80"},
       "file=None level=info hosts=[127.0.0.1:80{127.0.0.1,80,default/welcomepage,,,,temporary}] "
       "ssl=[]"},
      {"port attached",
       {"-p9000"},
       "file=None level=info hosts=[127.0.0.1:9000{127.0.0.1,9000,default/welcomepage,,,,"
       "temporary}] ssl=[]"},
      {"port long",
       {"--port", "9000"},
       "file=None level=info hosts=[127.0.0.1:9000{127.0.0.1,9000,default/welcomepage,,,,"
       "temporary}] ssl=[]"},
      {"port after equals",
       {"--port=9000"},
       "file=None level=info hosts=[127.0.0.1:9000{127.0.0.1,9000,default/welcomepage,,,,"
       "temporary}] ssl=[]"},
      {"port is not checked",
       {"-p", " x9 "},
       "file=None level=info hosts=[127.0.0.1: x9 {127.0.0.1, x9 ,default/welcomepage,,,,"
       "temporary}] ssl=[]"},
      {"root short",
       {"-r", "/srv/www"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,/srv/www,,,,temporary}] ssl=[]"},
      {"root long",
       {"--root=www"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,www,,,,temporary}] ssl=[]"},
      {"resources short",
       {"-s", "pages"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,pages,,,"
       "temporary}] ssl=[]"},
      {"resources long",
       {"--resources", "pages"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,pages,,,"
       "temporary}] ssl=[]"},
      {"key and cert both empty", {"-k", "", "--cert="}, defaults},
      {"key and cert",
       {"-k", "key.pem", "-c", "cert.pem"},
       "file=None level=info hosts=[" + default_host + "] ssl=[8080{8080,key.pem,cert.pem}]"},
      {"key and cert on another port",
       {"--key=k.pem", "--cert=c.pem", "-p8443"},
       "file=None level=info hosts=[127.0.0.1:8443{127.0.0.1,8443,default/welcomepage,,,,"
       "temporary}] ssl=[8443{8443,k.pem,c.pem}]"},
      {"loglevel short",
       {"-l", "debug"},
       "file=None level=debug hosts=[" + default_host + "] ssl=[]"},
      {"loglevel keeps its case",
       {"--loglevel", "DEBUG"},
       "file=None level=DEBUG hosts=[" + default_host + "] ssl=[]"},
      {"loglevel empty", {"--loglevel="}, "file=None level= hosts=[" + default_host + "] ssl=[]"},
      {"redirect target",
       {"-t", "https://example.org/"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,"
       "https://example.org/,,temporary}] ssl=[]"},
      {"redirect target long",
       {"--redirect_to=https://example.org/"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,"
       "https://example.org/,,temporary}] ssl=[]"},
      {"redirect permanent with no",
       {"-u", "no"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,,,"
       "permanent}] ssl=[]"},
      {"redirect permanent with false",
       {"--redirect_permanent=false"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,,,"
       "permanent}] ssl=[]"},
      {"redirect permanent with empty value",
       {"-u", ""},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,,,"
       "permanent}] ssl=[]"},
      {"redirect permanent value is never read",
       {"-u", "\xff"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,,,"
       "permanent}] ssl=[]"},
      {"authfile short",
       {"-a", "users.txt"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,,"
       "users.txt,temporary}] ssl=[]"},
      {"authfile long",
       {"--authfile", "users.txt"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,,"
       "users.txt,temporary}] ssl=[]"},
      {"empty file option", {"-f", ""}, defaults},
      {"empty file option after equals", {"--file="}, defaults},
      {"empty value after equals is not the next argument",
       {"--root=", "-p", "1"},
       "file=None level=info hosts=[127.0.0.1:1{127.0.0.1,1,,,,,temporary}] ssl=[]"},
      {"equals sign inside a value",
       {"--redirect_to=https://a.org/?x=1"},
       "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,"
       "https://a.org/?x=1,,temporary}] ssl=[]"},
      {"empty file option with other options",
       {"-f", "", "-p", "81"},
       "file=None level=info hosts=[127.0.0.1:81{127.0.0.1,81,default/welcomepage,,,,temporary}] "
       "ssl=[]"},
      {"every option",
       {"-h", "a.example", "-p", "4443", "-r", "root",    "-s", "res",
        "-k", "k",         "-c", "c",    "-l", "warning", "-t", "https://b.example",
        "-u", "yes",       "-a", "auth"},
       "file=None level=warning hosts=[a.example:4443{a.example,4443,root,res,https://b.example,"
       "auth,permanent}] ssl=[4443{4443,k,c}]"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_text(c.args), c.expected);
  }
}

// With a file named, the configuration comes from that file alone, wherever -f stands among the
// arguments.
TEST(CommandLineConfig, FileModeIgnoresEveryOtherOption) {
  // Kept in scope for the whole test, because the argument lists below all name the file inside
  // it.
  const test::TempDir dir;
  const std::string path =
      dir.write("site.yaml", "hosts:\n  example.org:8443:\n    root: /srv\nssl: {}\n").string();
  // The first list is the plain case to compare with. The last three hold values that end the
  // program without a file: a host that is not UTF-8, a key or certificate without its partner,
  // and a redirect target with a tab. Here they must go unnoticed, so those checks may not run
  // before the file mode is chosen.
  const std::vector<std::vector<std::string>> arguments = {
      {"-f", path},
      {"--file=" + path, "-p", "9000", "-l", "debug"},
      {"-h", "x", "-p9000", "-r", "r",  "-s", "s",  "-k",    "k",  "-c", "c",
       "-t", "t", "-u",     "u",  "-a", "a",  "-l", "debug", "-f", path},
      {"-f", path, "-h", "\xff"},
      {"-f", path, "-k", "key.pem"},
      {"-c", "cert.pem", "-f", path, "-t", "a\tb"},
  };
  // The port 8443 is taken from the key in the file, while the host field keeps the whole key
  // "example.org:8443"; the command line would put only the host there. The level stays info
  // although some lists pass "-l debug".
  const std::string expected = "file=" + path +
                               " level=info hosts=[example.org:8443{example.org:8443,8443,/srv,,,,"
                               "temporary}] ssl=[]";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // These lists have no names, so the index tells which one failed.
    SCOPED_TRACE("argument list " + std::to_string(i));
    EXPECT_EQ(config_text(arguments[i]), expected);
  }
}

// An argument list that must end the program. Only a part of the message is compared, which leaves
// the rest of its wording free to change.
struct ExitCase {
  std::string name;
  std::vector<std::string> args;
  std::string error_part;  // a part of the message on standard error
};

// Arguments that cannot be parsed end the program with the usage status and a usage line on
// standard error.
TEST(CommandLineConfig, UsageErrorsEndTheProgram) {
  // Messages must name an option by its long form even when the short one was typed: "-p 1 -p 2"
  // has to mention --port. Repeating is an error even with equal or empty values. A lone -h is a
  // host option without its value, not a call for help, so the message names --host.
  const std::vector<ExitCase> cases = {
      {"repeated short option", {"-p", "1", "-p", "2"}, "--port"},
      {"repeated option short and long", {"-p", "1", "--port=1"}, "--port"},
      {"repeated long option", {"--host", "a", "--host", "b"}, "--host"},
      {"repeated flag-like option", {"-u", "yes", "-u", "yes"}, "--redirect_permanent"},
      {"repeated empty file option", {"-f", "", "-f", ""}, "--file"},
      {"unknown short option", {"-x"}, "-x"},
      {"unknown long option", {"--bogus", "1"}, "--bogus"},
      {"long names are case-sensitive", {"--Port", "1"}, "--Port"},
      {"help is not -h", {"-h"}, "--host"},
      {"port without value", {"-p"}, "--port"},
      {"long option without value", {"--root"}, "--root"},
      {"redirect permanent without value", {"-u"}, "--redirect_permanent"},
      {"file without value", {"-f"}, "--file"},
      {"value missing at the end", {"-h", "a", "-a"}, "--authfile"},
      {"positional argument", {"extra"}, "extra"},
      {"positional argument after options", {"-p", "1", "extra"}, "extra"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramExit exit = expect_exit(c.args);
    EXPECT_EQ(exit.status, usage_error_status);
    // Nothing may reach standard output on an error, so a script that captures it gets no stray
    // text.
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find(c.error_part), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("Usage: tolvar [OPTIONS]\n"), std::string::npos) << exit.err;
  }
}

// A key and a certificate make sense only as a pair. Two messages tell the cases apart: one for an
// option that is absent, one for a pair in which a single value is empty.
TEST(CommandLineConfig, HalfATlsSettingIsAUsageError) {
  const std::string apart =
      "tolvar: -k/--key and -c/--cert must be given together\n"
      "Usage: tolvar [OPTIONS]\n"
      "Run with --help for more information.\n";
  const std::string one_empty =
      "tolvar: -k/--key and -c/--cert must both name a file or both be empty\n"
      "Usage: tolvar [OPTIONS]\n"
      "Run with --help for more information.\n";
  // Presence is judged before content: "-k" with an empty value and no -c still counts as given
  // apart. Both empty is allowed and means no TLS, as the first test shows. An empty -f does not
  // switch to file mode, so the pair is checked there as well.
  const std::vector<ConfigCase> cases = {
      {"key without cert", {"-k", "key.pem"}, apart},
      {"cert without key", {"--cert", "cert.pem"}, apart},
      {"key without cert, other options", {"-p", "8443", "--key=k.pem", "-r", "www"}, apart},
      {"empty key alone", {"-k", ""}, apart},
      {"key and empty cert", {"-k", "key.pem", "-c", ""}, one_empty},
      {"empty key and cert", {"--key=", "--cert", "cert.pem"}, one_empty},
      {"with an empty file option", {"-f", "", "-c", "cert.pem"}, apart},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramExit exit = expect_exit(c.args);
    EXPECT_EQ(exit.status, usage_error_status);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, c.expected);
  }
}

// A line feed inside a header value would end its line and begin another, as the Set-Cookie case
// spells out, so control characters in the redirect target end the program.
TEST(CommandLineConfig, RedirectTargetsWithControlCharactersEndTheProgram) {
  // The message shows the value with its control characters escaped, so it stays on one line: the
  // usual letters for line feed, carriage return and tab, two hex digits for others, as in \x1b
  // and \x7f.
  const std::vector<ConfigCase> cases = {
      {"line feed",
       {"-t", "https://a.org/\nSet-Cookie: x=1"},
       "command line: --redirect_to: the value \"https://a.org/\\nSet-Cookie: x=1\" holds a "
       "control character\n"},
      {"carriage return",
       {"--redirect_to=https://a.org/\r"},
       "command line: --redirect_to: the value \"https://a.org/\\r\" holds a control "
       "character\n"},
      {"tab",
       {"-t", "a\tb"},
       "command line: --redirect_to: the value \"a\\tb\" holds a control character\n"},
      {"escape",
       {"-t", "a\x1b[31m"},
       "command line: --redirect_to: the value \"a\\x1b[31m\" holds a control character\n"},
      {"DEL",
       {"-t", "a\x7f"},
       "command line: --redirect_to: the value \"a\\x7f\" holds a control character\n"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramExit exit = expect_exit(c.args);
    // The arguments parse correctly and only the value is refused, so this is the configuration
    // status, and the exact comparison below allows no usage lines after the message.
    EXPECT_EQ(exit.status, config_error_status);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, c.expected);
  }
  // Spaces and UTF-8 are no control characters.
  EXPECT_EQ(config_text({"-t", "https://b.org/a b~\xc3\xa9"}),
            "file=None level=info hosts=[127.0.0.1:8080{127.0.0.1,8080,default/welcomepage,,"
            "https://b.org/a b~\xc3\xa9,,temporary}] ssl=[]");
}

// Every option whose value is used must be valid UTF-8, and the message names the option. The -u
// option has no case here because its value is never read.
TEST(CommandLineConfig, ValuesThatAreNotUtf8EndTheProgram) {
  // The values break UTF-8 in different ways: a byte that never occurs (ff), sequences cut short
  // (c3, e2 82), a surrogate (ed a0 80), an overlong slash (c0 af), a lone continuation byte (80)
  // and a code point above U+10FFFF (f5 80 80 80). The certificate stands without a key, yet the
  // encoding error is expected, so this check has to come before the one for pairs.
  const std::vector<ExitCase> cases = {
      {"host", {"-h", "\xff"}, "command line: --host: the value \"\\xff\" is not valid UTF-8"},
      {"port", {"-p", "80\xc3"}, "--port"},
      {"root", {"--root", "\xed\xa0\x80"}, "--root"},
      {"resources", {"-s", "\xc0\xaf"}, "--resources"},
      {"key", {"-k", "\x80", "-c", "c"}, "--key"},
      {"cert", {"-c", "\xf5\x80\x80\x80"}, "--cert"},
      {"loglevel",
       {"-l",
        "de\xfe"
        "bug"},
       "--loglevel"},
      {"redirect target", {"-t", "\xe2\x82"}, "--redirect_to"},
      {"authfile", {"-a", "\xff\xfe"}, "--authfile"},
      {"file", {"-f", "conf\xff.yaml"}, "--file"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramExit exit = expect_exit(c.args);
    EXPECT_EQ(exit.status, config_error_status);
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find(c.error_part), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("not valid UTF-8"), std::string::npos) << exit.err;
    // Calling back() on an empty string is undefined, so this fatal check leaves the test first.
    ASSERT_FALSE(exit.err.empty());
    EXPECT_EQ(exit.err.back(), '\n');
  }
}

// The complete help output, compared byte for byte, so a change to an option or its description
// has to be made here too. Descriptions start after 30 columns; "-t,--redirect_to redirect_to"
// with its indent fills all 30, which pushes its description to the next line. The text ends with
// an empty line.
const std::string help_text =
    "Tolvar 2\n"
    "Usage: tolvar [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --help                      Print this help message and exit\n"
    "  -h,--host host              The host to run\n"
    "  -p,--port port              The port to run\n"
    "  -r,--root root              The document root\n"
    "  -s,--resources resources    The resources directory\n"
    "  -f,--file file              The document conf\n"
    "  -k,--key key                The ssl key\n"
    "  -c,--cert cert              The ssl cert\n"
    "  -l,--loglevel loglevel      The loglevel\n"
    "  -t,--redirect_to redirect_to\n"
    "                              The redirect target\n"
    "  -u,--redirect_permanent redirect_permanent\n"
    "                              Should redirect permanent\n"
    "  -a,--authfile authfile      Path to the authentication file for basic auth\n"
    "  --check                     Check the configuration and exit\n"
    "  -V,--version                Display program version information and exit\n"
    "\n";

// An argument list that must end the program with status 0, and everything it prints to standard
// output.
struct SuccessCase {
  std::string name;
  std::vector<std::string> args;
  std::string out;
};

// Help and version win over other options given before them. The file in the third case does not
// exist, so the program must end before trying to load it.
TEST(CommandLineConfig, HelpAndVersionEndTheProgramWithSuccess) {
  const std::vector<SuccessCase> cases = {
      {"help", {"--help"}, help_text},
      {"help after options", {"-p", "1", "-l", "debug", "--help"}, help_text},
      {"help with a file", {"-f", "/nonexistent/tolvar.yaml", "--help"}, help_text},
      {"version short", {"-V"}, "Tolvar 2\n"},
      {"version long", {"--version"}, "Tolvar 2\n"},
      {"version after options", {"-h", "x", "-V"}, "Tolvar 2\n"},
  };
  for (const SuccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramExit exit = expect_exit(c.args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, c.out);
    // The reverse of the error cases: the text goes to standard output and standard error stays
    // empty.
    EXPECT_EQ(exit.err, "");
  }
}

// Looks at the parsed options before defaults are filled in. An option that was given holds its
// exact text, even if empty, and one that was not given is nullopt; file and root show the two
// side by side.
TEST(CommandLineParse, ReportsPresenceAndExactValues) {
  // Only the first equals sign separates name and value, so "--host=a=b" gives "a=b".
  auto outcome = parse_command_line({"-f", "", "-p9000", "--host=a=b", "-u", "no"});
  const auto* options = std::get_if<CommandLineOptions>(&outcome);
  // Fatal, because the lines below would otherwise follow a null pointer.
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->file, std::optional<std::string>(""));
  EXPECT_EQ(options->port, std::optional<std::string>("9000"));
  EXPECT_EQ(options->host, std::optional<std::string>("a=b"));
  // The "no" is kept as typed; it is build_config that takes mere presence as permanent.
  EXPECT_EQ(options->redirect_permanent, std::optional<std::string>("no"));
  EXPECT_EQ(options->root, std::nullopt);
  EXPECT_EQ(options->resources, std::nullopt);
  EXPECT_EQ(options->key, std::nullopt);
  EXPECT_EQ(options->cert, std::nullopt);
  EXPECT_EQ(options->loglevel, std::nullopt);
  EXPECT_EQ(options->redirect_to, std::nullopt);
  EXPECT_EQ(options->authfile, std::nullopt);
}

}  // namespace
}  // namespace tolvar
