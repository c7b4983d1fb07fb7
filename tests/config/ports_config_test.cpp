#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/yaml_config.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// The "ports" mapping and "access_log" as one line: every field shown.
std::string describe_ports(const Config& config) {
  std::string text = "log=" + config.access_log + " ports=[";
  for (const auto& [key, port] : config.ports) {
    text += key + "{" + port.port + "," + (port.proxy_protocol ? "proxy" : "direct") + "," +
            port.address + "}";
  }
  return text + "]";
}

struct Case {
  std::string name;
  std::string lines;     // top-level lines after the tables
  std::string expected;  // describe_ports, or the whole error message
};

TEST(PortsConfig, ListeningSettingsAreReadPerPort) {
  const std::vector<Case> cases = {
      {"absent: nothing changes", "", "log= ports=[]"},
      {"an empty mapping", "ports: {}\n", "log= ports=[]"},
      {"proxy protocol", "ports:\n  8080: {proxy_protocol: true}\n",
       "log= ports=[8080{8080,proxy,}]"},
      {"proxy protocol off", "ports:\n  8080: {proxy_protocol: false}\n",
       "log= ports=[8080{8080,direct,}]"},
      {"an empty entry", "ports:\n  8080: {}\n", "log= ports=[8080{8080,direct,}]"},
      {"every IPv4 interface", "ports:\n  80: {address: 0.0.0.0}\n",
       "log= ports=[80{80,direct,0.0.0.0}]"},
      {"IPv6 and IPv4", "ports:\n  80: {address: \"::\"}\n", "log= ports=[80{80,direct,::}]"},
      {"IPv6 loopback", "ports:\n  80: {address: \"::1\"}\n", "log= ports=[80{80,direct,::1}]"},
      {"an IPv6 address written out", "ports:\n  80: {address: \"2001:db8:0:0:0:0:0:1\"}\n",
       "log= ports=[80{80,direct,2001:db8:0:0:0:0:0:1}]"},
      {"both settings, the port in hexadecimal",
       "ports:\n  0x1BB: {proxy_protocol: true, address: 127.0.0.1}\n",
       "log= ports=[443{443,proxy,127.0.0.1}]"},
      {"an access log", "access_log: /var/log/tolvar/access.log\n",
       "log=/var/log/tolvar/access.log ports=[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = parse_config_text("hosts: {}\nssl: {}\n" + c.lines, "config.yaml");
    EXPECT_EQ(describe_ports(config), c.expected);
    EXPECT_TRUE(config.warnings.empty());
  }
}

TEST(PortsConfig, BadSettingsNameTheKey) {
  const std::string address_must =
      "config.yaml: ports: key 8080: \"address\" must be a literal IPv4 or IPv6 address (such as "
      "0.0.0.0 or ::), found ";
  const std::vector<Case> cases = {
      {"ports a sequence", "ports: [8080]\n",
       "config.yaml: \"ports\" must be a mapping of port numbers to settings, found a sequence"},
      {"ports null", "ports:\n",
       "config.yaml: \"ports\" must be a mapping of port numbers to settings, found null"},
      {"a port that is a name", "ports:\n  http: {}\n",
       "config.yaml: ports: key http: a port must be an integer, found a string"},
      {"settings that are not a mapping", "ports:\n  8080: true\n",
       "config.yaml: ports: key 8080: the settings must be a mapping, found a boolean"},
      {"proxy protocol yes", "ports:\n  8080: {proxy_protocol: yes}\n",
       "config.yaml: ports: key 8080: \"proxy_protocol\" must be true or false, found a string"},
      {"a host name as address", "ports:\n  8080: {address: localhost}\n",
       address_must + "\"localhost\""},
      {"an address with its port", "ports:\n  8080: {address: \"127.0.0.1:8080\"}\n",
       address_must + "\"127.0.0.1:8080\""},
      {"an IPv6 address in brackets", "ports:\n  8080: {address: \"[::1]\"}\n",
       address_must + "\"[::1]\""},
      {"an IPv6 address with a zone", "ports:\n  8080: {address: \"fe80::1%eth0\"}\n",
       address_must + "\"fe80::1%eth0\""},
      {"a short IPv4 form", "ports:\n  8080: {address: \"127.1\"}\n", address_must + "\"127.1\""},
      {"an empty address", "ports:\n  8080: {address: \"\"}\n", address_must + "\"\""},
      {"an address that is a number", "ports:\n  8080: {address: 0}\n",
       address_must + "an integer"},
      {"access log not a path", "access_log: [a, b]\n",
       "config.yaml: \"access_log\" must be a path, found a sequence"},
      {"access log empty", "access_log: \"\"\n",
       "config.yaml: \"access_log\" must be a path, found an empty string"},
      {"access log null", "access_log:\n",
       "config.yaml: \"access_log\" must be a path, found null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Config config = parse_config_text("hosts: {}\nssl: {}\n" + c.lines, "config.yaml");
      ADD_FAILURE() << "no error; built " << describe_ports(config);
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

TEST(PortsConfig, UnknownKeysOfAPortAreWarnedAbout) {
  const Config config = parse_config_text(
      "hosts: {}\nssl: {}\nports:\n  8080: {proxy_protocl: true, address: \"::\"}\n",
      "config.yaml");
  EXPECT_EQ(config.warnings,
            std::vector<std::string>{"config.yaml: ports: key 8080: unknown key \"proxy_protocl\" "
                                     "ignored (did you mean \"proxy_protocol\"?)"});
}

TEST(PortsConfig, AnAccessLogThatCannotBeOpenedIsFatal) {
  const test::TempDir dir;
  const std::string log_in_missing_folder = (dir.path() / "missing" / "access.log").string();
  const auto config =
      dir.write("site.yaml", "hosts: {}\nssl: {}\naccess_log: " + log_in_missing_folder + "\n");
  try {
    load_config_file(config.string());
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), config.string() + ": \"access_log\" cannot be opened: " +
                                         log_in_missing_folder + ": No such file or directory");
  }
  // One that can is created, empty, as the log will be.
  const std::string log = (dir.path() / "access.log").string();
  dir.write("good.yaml", "hosts: {}\nssl: {}\naccess_log: " + log + "\n");
  EXPECT_EQ(load_config_file((dir.path() / "good.yaml").string()).access_log, log);
  EXPECT_TRUE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace tolvar
