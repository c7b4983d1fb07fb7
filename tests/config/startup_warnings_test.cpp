#include "config/startup_warnings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/yaml_config.hpp"

namespace tolvar {
namespace {

HostConfig serving(const std::string& root, const std::string& authfile = "") {
  HostConfig host;
  host.root = root;
  host.authfile = authfile;
  return host;
}

HostConfig redirecting(const std::string& root, const std::string& authfile = "") {
  HostConfig host = serving(root, authfile);
  host.redirect_to = "https://example.org/";
  return host;
}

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

}  // namespace
}  // namespace tolvar
