/*
 * Checks how the "ports" mapping and "access_log" go from YAML text into a Config. Accepted input
 * is flattened to one line by a describe function and compared whole; refused input must throw a
 * ConfigError whose full message is compared, so the wording of errors is part of what is fixed
 * here. Those tests parse text held in memory. The last one loads real files, because there the
 * access log is opened on disk.
 */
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
  // The map key stands before the brace and the entry's own port inside it, so an entry filed
  // under the wrong key shows up in the comparison.
  std::string text = "log=" + config.access_log + " ports=[";
  for (const auto& [key, port] : config.ports) {
    text += key + "{" + port.port + "," + (port.proxy_protocol ? "proxy" : "direct") + "," +
            port.address + "}";
  }
  return text + "]";
}

// Shared by the table tests below. One of them, on bad client limits, puts only the settings of
// port 8080 in the second field and adds the surrounding YAML itself.
struct Case {
  std::string name;
  std::string lines;     // top-level lines after the tables
  std::string expected;  // describe_ports, or the whole error message
};

TEST(PortsConfig, ListeningSettingsAreReadPerPort) {
  // Ports are stored in decimal however they are written: 0x1BB is 256 + 176 + 11 = 443, both as
  // key and as field. Addresses keep their spelling; the long IPv6 form is not shortened.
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
    // Empty host and TLS tables come first, so that the lines under test are the only settings
    // with content. The name passed last opens the error messages compared further down.
    const Config config = parse_config_text("hosts: {}\nssl: {}\n" + c.lines, "config.yaml");
    EXPECT_EQ(describe_ports(config), c.expected);
    // A setting that is understood must also be silent: a known key reported as unknown would
    // leave the described line intact and be caught only here.
    EXPECT_TRUE(config.warnings.empty());
  }
}

TEST(PortsConfig, BadSettingsNameTheKey) {
  // The start shared by the rows on addresses. What follows "found" depends on the value: a string
  // is quoted as given, another type is named by its kind, as in "an integer" for a bare 0.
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
    // Only ConfigError is caught. Another exception type would leave the test body, and GoogleTest
    // would report that as a failure.
    try {
      const Config config = parse_config_text("hosts: {}\nssl: {}\n" + c.lines, "config.yaml");
      // Reached only when the text was accepted. ADD_FAILURE does not return, so the remaining
      // rows still run, and the description shows what was built from the bad input.
      ADD_FAILURE() << "no error; built " << describe_ports(config);
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

// A port's client limits as one line: connections, rate and burst (0: none).
std::string describe_client_limits(const Config& config) {
  std::string text;
  for (const auto& [key, port] : config.ports) {
    text += key + "{" + std::to_string(port.client_connections) + "," +
            std::to_string(port.client_rate) + "," + std::to_string(port.client_burst) + "}";
  }
  return text;
}

TEST(PortsConfig, ClientLimitsAreReadPerPort) {
  // A rate without a burst fills in the burst from the rate, so 20 gives {0,20,20}; a burst that
  // is given stands even below the rate. 0xF4240 is 1000000, the upper bound itself. In the last
  // row 443 comes before 80 although the text has them the other way round, since port keys order
  // as strings and "4" sorts before "8".
  const std::vector<Case> cases = {
      {"absent: no limits", "ports:\n  8080: {address: \"::\"}\n", "8080{0,0,0}"},
      {"connections alone", "ports:\n  8080: {client_connections: 8}\n", "8080{8,0,0}"},
      {"a rate alone: the burst is the rate", "ports:\n  8080: {client_rate: 20}\n",
       "8080{0,20,20}"},
      {"a rate and a burst", "ports:\n  8080: {client_rate: 5, client_burst: 40}\n",
       "8080{0,5,40}"},
      {"a burst below the rate", "ports:\n  8080: {client_rate: 50, client_burst: 1}\n",
       "8080{0,50,1}"},
      {"all three, the smallest values",
       "ports:\n  8080: {client_connections: 1, client_rate: 1, client_burst: 1}\n", "8080{1,1,1}"},
      {"the largest values, written in hexadecimal",
       "ports:\n  8080: {client_connections: 0xF4240, client_rate: 0xF4240, client_burst: "
       "0xF4240}\n",
       "8080{1000000,1000000,1000000}"},
      {"each port its own",
       "ports:\n  80: {client_connections: 2}\n  443: {client_rate: 3, proxy_protocol: true}\n",
       "443{0,3,3}80{2,0,0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = parse_config_text("hosts: {}\nssl: {}\n" + c.lines, "config.yaml");
    EXPECT_EQ(describe_client_limits(config), c.expected);
    EXPECT_TRUE(config.warnings.empty());
  }
}

TEST(PortsConfig, BadClientLimitsNameTheKey) {
  const std::string prefix = "config.yaml: ports: key 8080: ";
  const std::string connections_must =
      prefix + "\"client_connections\" must be an integer from 1 to 1000000, found ";
  const std::string rate_must =
      prefix + "\"client_rate\" must be an integer from 1 to 1000000 (requests per second), found ";
  const std::string burst_must =
      prefix + "\"client_burst\" must be an integer from 1 to 1000000 (requests), found ";
  // A number outside 1 to 1000000 is echoed, a value of another type is named by its kind. 0 is
  // refused rather than read as "no limit": leaving the key out is the way to have none. The bad
  // bursts come with a valid rate because a burst alone fails for a different reason, shown in the
  // last row.
  const std::vector<Case> cases = {
      {"no connections", "{client_connections: 0}", connections_must + "0"},
      {"negative connections", "{client_connections: -1}", connections_must + "-1"},
      {"too many connections", "{client_connections: 1000001}", connections_must + "1000001"},
      {"connections as a fraction", "{client_connections: 1.5}", connections_must + "a float"},
      {"connections as text", "{client_connections: \"4\"}", connections_must + "a string"},
      {"connections null", "{client_connections: }", connections_must + "null"},
      {"a rate of nothing", "{client_rate: 0}", rate_must + "0"},
      {"a rate too high", "{client_rate: 1000001}", rate_must + "1000001"},
      {"a rate with a unit", "{client_rate: 10/s}", rate_must + "a string"},
      {"a fractional rate", "{client_rate: 0.5}", rate_must + "a float"},
      {"a burst of nothing", "{client_rate: 1, client_burst: 0}", burst_must + "0"},
      {"a burst too large", "{client_rate: 1, client_burst: 2000000}", burst_must + "2000000"},
      {"a burst that is a boolean", "{client_rate: 1, client_burst: true}",
       burst_must + "a boolean"},
      {"a burst without a rate", "{client_burst: 10}",
       prefix + "\"client_burst\" needs \"client_rate\", found none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The row's braces land directly after "8080: ", which makes them the settings of that port
      // and explains the key named in the common prefix.
      const Config config =
          parse_config_text("hosts: {}\nssl: {}\nports:\n  8080: " + c.lines + "\n", "config.yaml");
      ADD_FAILURE() << "no error; built " << describe_client_limits(config);
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

TEST(PortsConfig, UnknownKeysOfAPortAreWarnedAbout) {
  // A misspelled key is no error: parsing goes on and leaves a warning. Comparing the whole list
  // also proves that "address" beside it draws none. The hint is one edit away, the missing "o".
  const Config config = parse_config_text(
      "hosts: {}\nssl: {}\nports:\n  8080: {proxy_protocl: true, address: \"::\"}\n",
      "config.yaml");
  EXPECT_EQ(config.warnings,
            std::vector<std::string>{"config.yaml: ports: key 8080: unknown key \"proxy_protocl\" "
                                     "ignored (did you mean \"proxy_protocol\"?)"});
}

TEST(PortsConfig, AnAccessLogThatCannotBeOpenedIsFatal) {
  const test::TempDir dir;
  // The folder "missing" is never made. Opening a log creates the file but not the folders above
  // it, so this path has to fail.
  const std::string log_in_missing_folder = (dir.path() / "missing" / "access.log").string();
  const auto config =
      dir.write("site.yaml", "hosts: {}\nssl: {}\naccess_log: " + log_in_missing_folder + "\n");
  try {
    // The result is dropped, since the call is expected to throw; the line after it runs only if
    // it did not.
    load_config_file(config.string());
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    // Errors from loading begin with the path handed in, here the full temporary one, and end with
    // the system's own text for the failed open.
    EXPECT_EQ(std::string(e.what()), config.string() + ": \"access_log\" cannot be opened: " +
                                         log_in_missing_folder + ": No such file or directory");
  }
  // One that can is created, empty, as the log will be.
  const std::string log = (dir.path() / "access.log").string();
  dir.write("good.yaml", "hosts: {}\nssl: {}\naccess_log: " + log + "\n");
  // Loading has a side effect on disk: the access log does not exist before this call, and the
  // check after it finds the file.
  EXPECT_EQ(load_config_file((dir.path() / "good.yaml").string()).access_log, log);
  EXPECT_TRUE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace tolvar
