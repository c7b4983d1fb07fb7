/*
 * Checks the warnings given at start for a configuration that is valid but will not do what its
 * owner expects: hosts without a usable document root, unknown log levels, and passwords or TLS
 * files lying where they can be downloaded. The tests take the warning functions one at a time, on
 * tables filled by hand or parsed from text, and then through startup_warnings, which joins them
 * in a fixed order. Exact lists are compared, so order and repetition count as much as wording.
 * Relative paths follow the process-wide working directory, which some tests change and put back.
 */
#include "config/startup_warnings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "config/get_config.hpp"
#include "config/yaml_config.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

namespace fs = std::filesystem;

// Leaves redirect_to as HostConfig sets it up, which makes this a host that serves documents. The
// warnings quote both paths exactly as passed in here.
HostConfig serving(const std::string& root, const std::string& authfile = "") {
  HostConfig host;
  host.root = root;
  host.authfile = authfile;
  return host;
}

// Differs from a serving host in redirect_to alone, so a test that swaps one for the other shows
// the effect of the redirect and nothing else.
HostConfig redirecting(const std::string& root, const std::string& authfile = "") {
  HostConfig host = serving(root, authfile);
  host.redirect_to = "https://example.org/";
  return host;
}

// Having an authentication file does not excuse a missing root, but redirecting does. The key is
// printed as it stands in the table, with no port added to "c", and a control character in it is
// escaped: the tab comes out as a backslash and a t, so it cannot disturb the log line.
TEST(StartupWarnings, HostsThatServeButHaveNoRoot) {
  Config config;
  config.put_host("a:80", serving("/srv/a"));
  config.put_host("b:8080", serving(""));
  config.put_host("moved:80", redirecting(""));
  config.put_host("c", serving("", "/etc/users"));
  config.put_host("tab\there:80", serving(""));
  EXPECT_EQ(no_root_warnings(config),
            (std::vector<std::string>{
                "b:8080: no document root: no documents are served",
                "c: no document root: no documents are served",
                "tab\\there:80: no document root: no documents are served",
            }));
}

TEST(StartupWarnings, NoRootFromTheFile) {
  // The host key as written in the file; a root of another type is no root.
  const Config config = parse_config_text(
      "hosts:\n  \"www.example:8080\": {}\n  b.org: {root: 8080}\n  c.org: {root: /srv}\n"
      "  d.org: {redirect_to: https://c.org/}\nssl: {}\n",
      "conf.yaml");
  EXPECT_EQ(no_root_warnings(config),
            (std::vector<std::string>{
                "www.example:8080: no document root: no documents are served",
                "b.org: no document root: no documents are served",
            }));
}

// A level word outside the four known ones silences the log: the start
// says so, naming the key or the option. Case does not matter.
TEST(StartupWarnings, UnknownLogLevelsAreNamed) {
  // Words are compared whole: a shortened "inf" and an "info " with a trailing space are both
  // unknown.
  const struct {
    std::string level;
    bool known;
  } cases[] = {
      {"debug", true}, {"INFO", true},     {"Warning", true}, {"error", true},
      {"inf", false},  {"verbose", false}, {"", false},       {"info ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.level + "\"");
    // The level is quoted in the YAML so that the trailing space of "info " survives; a plain
    // scalar would lose it.
    const Config from_file = parse_config_text(
        "hosts: {a: {root: /srv}}\nssl: {}\nloglevel: \"" + c.level + "\"\n", "conf.yaml");
    const auto from_options = build_config({"--loglevel=" + c.level});
    // Must be an ASSERT: std::get on the next line throws when the variant holds something other
    // than a Config.
    ASSERT_TRUE(std::holds_alternative<Config>(from_options));
    const std::vector<std::string>& option_warnings = std::get<Config>(from_options).warnings;
    if (c.known) {
      EXPECT_EQ(from_file.warnings, std::vector<std::string>{});
      EXPECT_EQ(option_warnings, std::vector<std::string>{});
      continue;
    }
    // Begins with the bare word "loglevel", so the same text serves both sources: the file's name
    // goes before it, or "--" to turn it into the option.
    const std::string problem =
        "loglevel \"" + c.level +
        "\" is not a level (debug, info, warning or error): nothing will be "
        "logged";
    EXPECT_EQ(from_file.warnings, std::vector<std::string>{"conf.yaml: " + problem});
    EXPECT_EQ(option_warnings, std::vector<std::string>{"command line: --" + problem});
  }
}

// A root that is missing or not a directory serves nothing: each host that
// uses it is named, a root shared by hosts is looked at once, and hosts that
// redirect are left out.
TEST(StartupWarnings, RootsThatCannotServeAreNamed) {
  const test::TempDir dir;
  // Provides two roots at once: "site", a directory that can serve, and the file in it, which
  // exists but is no directory. "gone" is never created.
  dir.write("site/index.html", "x");
  const fs::path site = dir.path() / "site";
  const fs::path missing = dir.path() / "gone";
  const fs::path file = site / "index.html";
  Config config;
  config.put_host("ok:80", serving(site.string()));
  config.put_host("a:80", serving(missing.string()));
  config.put_host("b:80", serving(file.string()));
  // The same missing root as a:80. Both hosts must be named, each in its own place in the table,
  // with b:80 between them.
  config.put_host("c:80", serving(missing.string()));
  config.put_host("moved:80", redirecting(missing.string()));
  // A host without a root belongs to no_root_warnings; naming it here too would report it twice at
  // start.
  config.put_host("none:80", serving(""));
  EXPECT_EQ(unusable_root_warnings(config),
            (std::vector<std::string>{
                "a:80: document root \"" + missing.string() +
                    "\" does not exist: no documents are served",
                "b:80: document root \"" + file.string() +
                    "\" is not a directory: no documents are served",
                "c:80: document root \"" + missing.string() +
                    "\" does not exist: no documents are served",
            }));
  // A relative root resolves against the working directory.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is changed only around the call
  // under test and restored before the result is checked. "site" is found from here, and "gone" is
  // quoted as written rather than as an absolute path.
  fs::current_path(dir.path());
  Config relative;
  relative.put_host("r:80", serving("site"));
  relative.put_host("s:80", serving("gone"));
  const std::vector<std::string> warnings = unusable_root_warnings(relative);
  fs::current_path(before);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "s:80: document root \"gone\" does not exist: no documents are served"});
}

TEST(StartupWarnings, LiesBelow) {
  struct Case {
    std::string name;
    std::string file;
    std::string directory;
    bool expected;
  };
  // The comparison goes by path component, not by character: "/srv/site" is a prefix of the text
  // "/srv/site2/users" but not a parent of it. A directory does not lie below itself, even with a
  // trailing separator, which std::filesystem presents as one more, empty component.
  const std::vector<Case> cases = {
      {"directly below", "/srv/site/users", "/srv/site", true},
      {"deeper", "/srv/site/a/b/users", "/srv/site", true},
      {"trailing separator of the directory", "/srv/site/users", "/srv/site/", true},
      {"the file system root", "/etc/users", "/", true},
      {"a sibling with a longer name", "/srv/site2/users", "/srv/site", false},
      {"the directory itself", "/srv/site", "/srv/site", false},
      {"the directory itself with a separator", "/srv/site/", "/srv/site", false},
      {"above", "/srv", "/srv/site", false},
      {"elsewhere", "/etc/tolvar/users", "/srv/site", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lies_below(c.file, c.directory), c.expected);
  }
}

// Gives each test a fresh tree with secrets in two places: "site" holds users and a TLS pair,
// "private" holds another users file and a key, and "site/link" leads from the first into the
// second. GoogleTest builds a new fixture object per test, so links that one test adds are not
// seen by the next.
class SecretFileTest : public testing::Test {
 protected:
  SecretFileTest() {
    dir.write("site/users", "alice:c2VjcmV0\n");
    dir.write("site/tls/key.pem", "key");
    dir.write("site/tls/cert.pem", "cert");
    dir.write("private/users", "bob:c2VjcmV0\n");
    dir.write("private/key.pem", "key");
    fs::create_directory(dir.path() / "empty");
    // Comes after the writes because the link is placed inside "site", which must exist by then.
    // Through it, private/users can also be reached as site/link/users.
    fs::create_directory_symlink(dir.path() / "private", dir.path() / "site" / "link");
  }
  // Joins without normalising, so dots, links and trailing separators in the argument reach the
  // code under test and reappear in the expected messages.
  std::string path(const std::string& relative) const { return (dir.path() / relative).string(); }

  test::TempDir dir;
};

// The resolver takes shortcuts through the directories it has resolved; each
// path must come out as weakly_canonical makes it, whatever was asked before.
TEST_F(SecretFileTest, PathResolverAgreesWithWeaklyCanonical) {
  // Three more kinds of link: one to a file, one whose target does not exist, and one with a
  // relative target. "../private" counts from the directory holding the link, "site", and so
  // reaches the same place as "site/link".
  fs::create_symlink(dir.path() / "site" / "users", dir.path() / "site" / "users-link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "site" / "dangling");
  fs::create_directory_symlink("../private", dir.path() / "site" / "relative-link");
  // Dots after a link are the hard part: site/link/.. is the directory above "private", not
  // "site", so site/link/../site/users names the real users file. Tidying the text before
  // following links would give site/site/users instead. Other rows go through names that do not
  // exist, where there is nothing to follow.
  const std::vector<std::string> relative = {
      "site/users",
      "site/missing",
      "site/missing/deeper",
      "site/link",
      "site/link/users",
      "site/link/missing",
      "site/link/../site/users",
      "site/link/..",
      "site/relative-link/key.pem",
      "site/users-link",
      "site/dangling",
      "site/dangling/below",
      "site/users/below",
      "site/./tls/cert.pem",
      "site/tls/",
      "site/tls/.",
      "missing/../site/users",
      "missing/one/two",
      "empty",
      "empty/../private/users",
      ".",
      "",
  };
  std::vector<std::string> paths;
  // Inside this loop "path" is the row's string and hides the fixture's function of that name,
  // hence the join written out.
  for (const std::string& path : relative) paths.push_back((dir.path() / path).string());
  // These are not joined to the temporary directory. The last two are relative and name real files
  // only while the working directory is that directory.
  paths.insert(paths.end(), {"/", "/nowhere-at-all/x", "site/users", "site/link/users"});
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // One resolver serves both rounds, since what it remembers between calls is the thing being
  // tested; a new one for each path would never take a shortcut.
  PathResolver resolver;
  // Twice: the second round finds every directory already resolved.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      std::error_code error;
      const fs::path expected = fs::weakly_canonical(path, error);
      const std::optional<fs::path> resolved = resolver.resolve(path);
      // An empty result has to mean exactly what an error from weakly_canonical means. The
      // overload taking an error_code reports failure there instead of throwing.
      ASSERT_EQ(resolved.has_value(), !error);
      if (resolved) {
        // Compared as strings because equality of fs::path goes by component and would accept a
        // doubled separator.
        EXPECT_EQ(resolved->string(), expected.string());
      }
    }
  }
  fs::current_path(previous);
}

TEST_F(SecretFileTest, AuthenticationFilesInsideTheirOwnRoot) {
  const std::string site = path("site");
  struct Case {
    std::string name;
    HostConfig host;
    std::vector<std::string> expected;
  };
  // Neither view of a path is enough alone. site/link/users resolves to private/users, outside
  // "site", and is still warned about because as written it lies below the root. With site/link as
  // root, private/users matches only once the root is resolved. The messages keep the spelling of
  // the configuration, dots included. A file that does not exist gives no warning, nor does a host
  // that serves no documents.
  const std::vector<Case> cases = {
      {"inside",
       serving(site, path("site/users")),
       {"tolvar: warning: authentication file \"" + path("site/users") +
        "\" of host \"a:80\" "
        "lies inside its document root \"" +
        site + "\" and can be downloaded"}},
      {"written with dots",
       serving(site + "/./tls/..", path("empty/../site/users")),
       {"tolvar: warning: authentication file \"" + path("empty/../site/users") +
        "\" of host \"a:80\" lies inside its document root \"" + site +
        "/./tls/..\" and can be downloaded"}},
      {"below a link inside the root",
       serving(site, path("site/link/users")),
       {"tolvar: warning: authentication file \"" + path("site/link/users") +
        "\" of host "
        "\"a:80\" lies inside its document root \"" +
        site + "\" and can be downloaded"}},
      {"root reached through a link",
       serving(path("site/link"), path("private/users")),
       {"tolvar: warning: authentication file \"" + path("private/users") +
        "\" of host "
        "\"a:80\" lies inside its document root \"" +
        path("site/link") + "\" and can be downloaded"}},
      {"outside", serving(site, path("private/users")), {}},
      {"a missing file", serving(site, path("site/nobody")), {}},
      {"a root that is a sibling with a longer name", serving(path("sit"), path("site/users")), {}},
      {"redirect hosts serve no files", redirecting(site, path("site/users")), {}},
      {"no root serves no files", serving("", path("site/users")), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.put_host("a:80", c.host);
    EXPECT_EQ(secret_file_warnings(config), c.expected);
  }
}

TEST_F(SecretFileTest, SecretsOfOtherHostsAndPorts) {
  Config config;
  config.put_host("open:80", serving(path("site")));
  config.put_host("private:80", serving(path("private"), path("site/users")));
  // Redirects, so its root exposes nothing, although it is "site" as for open:80. Its
  // authentication file is still checked against the roots of the others.
  config.put_host("moved:80", redirecting(path("site"), path("private/users")));
  config.ssl["443"] = SslConfig{"443", path("site/tls/key.pem"), path("site/tls/cert.pem")};
  // Shares its certificate with port 443. The expected list has that file once, under 443, and
  // only the key under 8443.
  config.ssl["8443"] = SslConfig{"8443", path("private/key.pem"), path("site/tls/cert.pem")};
  const std::string site = "\"" + path("site") + "\"";
  const std::string private_root = "\"" + path("private") + "\"";
  // Authentication files come first, in the order of their hosts, then the TLS files port by port
  // with the key before the certificate. A file inside another host's root names two hosts: the
  // one that uses it and the one whose root holds it.
  EXPECT_EQ(secret_file_warnings(config),
            (std::vector<std::string>{
                "tolvar: warning: authentication file \"" + path("site/users") +
                    "\" of host \"private:80\" lies inside the document root " + site +
                    " of host \"open:80\" and can be downloaded",
                "tolvar: warning: authentication file \"" + path("private/users") +
                    "\" of host \"moved:80\" lies inside the document root " + private_root +
                    " of host \"private:80\" and can be downloaded",
                "tolvar: warning: TLS key \"" + path("site/tls/key.pem") +
                    "\" of port 443 lies inside the document root " + site +
                    " of host \"open:80\" and can be downloaded",
                "tolvar: warning: TLS certificate \"" + path("site/tls/cert.pem") +
                    "\" of port 443 lies inside the document root " + site +
                    " of host \"open:80\" and can be downloaded",
                "tolvar: warning: TLS key \"" + path("private/key.pem") +
                    "\" of port 8443 lies inside the document root " + private_root +
                    " of host \"private:80\" and can be downloaded",
            }));
}

// A host's own TLS pair is as secret as the port's: inside the host's own root
// it is named as the host's, inside another host's root as well.
TEST_F(SecretFileTest, TlsPairsOfHosts) {
  Config config;
  HostConfig secure = serving(path("site"));
  secure.port = "443";
  secure.tls_key = path("site/tls/key.pem");
  // A key file serves as the certificate on purpose: the message says "TLS certificate" because of
  // the field the path is in, whatever the file holds.
  secure.tls_cert = path("private/key.pem");
  config.put_host("secure:443", secure);
  config.put_host("private:80", serving(path("private")));
  // The port's pair shares the host's key file: it is named once, as the host's.
  config.ssl["443"] = SslConfig{"443", path("site/tls/key.pem"), path("site/tls/cert.pem")};
  // The host's pair is reported before the port's, which is why the shared key appears as the
  // host's and not again for port 443. The port's certificate does lie in the root of secure:443,
  // but it is the port's file, so the message speaks of "the document root" of that host and not
  // of "its" root.
  EXPECT_EQ(secret_file_warnings(config),
            (std::vector<std::string>{
                "tolvar: warning: TLS key \"" + path("site/tls/key.pem") +
                    "\" of host \"secure:443\" lies inside its document root \"" + path("site") +
                    "\" and can be downloaded",
                "tolvar: warning: TLS certificate \"" + path("private/key.pem") +
                    "\" of host \"secure:443\" lies inside the document root \"" + path("private") +
                    "\" of host \"private:80\" and can be downloaded",
                "tolvar: warning: TLS certificate \"" + path("site/tls/cert.pem") +
                    "\" of port 443 lies inside the document root \"" + path("site") +
                    "\" of host \"secure:443\" and can be downloaded",
            }));
}

// Roots shared by several hosts and roots inside other roots: every host
// whose root holds a file is named, in table order, each once.
TEST_F(SecretFileTest, SharedAndNestedRootsInTableOrder) {
  Config config;
  config.put_host("inner:80", serving(path("site/tls")));
  config.put_host("private:80", serving(path("private"), path("site/users")));
  config.put_host("outer:80", serving(path("site"), path("site/users")));
  config.put_host("inner-again:80", serving(path("site/tls/")));
  // The root is the key file itself. A file does not lie below itself, so this host is absent from
  // the expected list.
  config.put_host("the-file-itself:80", serving(path("site/tls/key.pem")));
  config.put_host("outer-again:80", serving(path("site/link/..")));
  config.ssl["443"] = SslConfig{"443", path("site/tls/key.pem"), path("private/key.pem")};
  // Covers the wording for a root that belongs to another host or holds a port's file. The line
  // for a host's own root reads differently and is spelled out in the list.
  const auto inside = [](const std::string& what, const std::string& root,
                         const std::string& host) {
    return "tolvar: warning: " + what + " lies inside the document root \"" + root +
           "\" of host \"" + host + "\" and can be downloaded";
  };
  const std::string key = "TLS key \"" + path("site/tls/key.pem") + "\" of port 443";
  // Stops before the owner, because the two lines about this file name different hosts.
  const std::string users = "authentication file \"" + path("site/users") + "\"";
  const std::string certificate = "TLS certificate \"" + path("private/key.pem") + "\" of port 443";
  // The list goes file by file, and for one file through the roots in table order. site/users is
  // used by private:80 and outer:80 but gets one line per root. At the root of outer:80 the line
  // speaks of that host's own file; at outer-again:80, which has no such file, it names
  // private:80, the first host to use it. For the key, four roots match: "site/tls", "site",
  // "site/tls/" and the directory above.
  EXPECT_EQ(secret_file_warnings(config),
            (std::vector<std::string>{
                "tolvar: warning: " + users + " of host \"outer:80\" lies inside its document " +
                    "root \"" + path("site") + "\" and can be downloaded",
                inside(users + " of host \"private:80\"", path("site/link/.."), "outer-again:80"),
                inside(key, path("site/tls"), "inner:80"),
                inside(key, path("site"), "outer:80"),
                inside(key, path("site/tls/"), "inner-again:80"),
                inside(key, path("site/link/.."), "outer-again:80"),
                inside(certificate, path("private"), "private:80"),
                // Resolved, site/link/.. is the directory above "site" and "private".
                inside(certificate, path("site/link/.."), "outer-again:80"),
            }));
}

TEST_F(SecretFileTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  Config config;
  // Both hosts mean the same directory and the same file but spell them differently, which brings
  // out what is compared by place and what by spelling.
  config.put_host("a:80", serving("site", "site/users"));
  config.put_host("b:80", serving("site/", "./site/users"));
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // The table was filled before the directory changed, so paths must be resolved during this call
  // and not when a host is added. The same Config asked again after the return finds nothing,
  // which shows that no resolved path is kept in it.
  const std::vector<std::string> warnings = secret_file_warnings(config);
  fs::current_path(previous);
  // Two spellings of one file count as two: each is reported for both roots, giving 2 x 2 = 4
  // lines. "its document root" appears only where file and root come from the same host entry.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "tolvar: warning: authentication file \"site/users\" of host \"a:80\" lies "
                "inside its document root \"site\" and can be downloaded",
                "tolvar: warning: authentication file \"site/users\" of host \"a:80\" lies "
                "inside the document root \"site/\" of host \"b:80\" and can be downloaded",
                "tolvar: warning: authentication file \"./site/users\" of host \"b:80\" lies "
                "inside the document root \"site\" of host \"a:80\" and can be downloaded",
                "tolvar: warning: authentication file \"./site/users\" of host \"b:80\" lies "
                "inside its document root \"site/\" and can be downloaded",
            }));
  // From elsewhere the same relative paths name nothing.
  EXPECT_EQ(secret_file_warnings(config), std::vector<std::string>{});
}

TEST_F(SecretFileTest, EveryWarningOnceInItsOrder) {
  // One text sets off each kind of warning once: an unknown key and a real secret at a:80, no root
  // at b:80, a missing root at c:80, and a bad level.
  const std::string text = "hosts:\n  a:80:\n    root: \"" + path("site") +
                           "\"\n    authFile: x\n    authfile: \"" + path("site/users") +
                           "\"\n  b:80: {}\n  c:80: {root: \"" + path("gone") +
                           "\"}\nssl: {}\nloglevel: inf\n";
  const Config config = parse_config_text(text, "conf.yaml");
  // What parsing recorded comes first, in the order found; then hosts without a root, roots that
  // cannot serve, and exposed files. b:80 and c:80 have one line each, so the two checks on roots
  // do not overlap.
  EXPECT_EQ(
      startup_warnings(config),
      (std::vector<std::string>{
          "conf.yaml: hosts: \"a:80\": unknown key \"authFile\" ignored (did you mean "
          "\"authfile\"?)",
          "conf.yaml: loglevel \"inf\" is not a level (debug, info, warning or error): "
          "nothing will be logged",
          "b:80: no document root: no documents are served",
          "c:80: document root \"" + path("gone") + "\" does not exist: no documents are served",
          "tolvar: warning: authentication file \"" + path("site/users") +
              "\" of host \"a:80\" lies inside its document root \"" + path("site") +
              "\" and can be downloaded",
      }));
}

}  // namespace
}  // namespace tolvar
