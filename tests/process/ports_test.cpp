/*
 * Checks how the configured hosts and TLS entries become lists of ports, how port text is parsed,
 * and how the number of processors is found. Most tests run a table of named cases through one
 * function and compare the whole result, so order and duplicates count as well as content. Log
 * lines are read by capturing standard output around the call, which works only while level info
 * is enabled. The processor count is compared with a value the test works out itself from the
 * running machine.
 */
#include "process/ports.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/stdout_capture.hpp"

namespace tolvar {
namespace {

using test::log_messages;
using test::StdoutCapture;

// The key and the port are set independently: nothing here takes the port out of the key. That
// lets a case pair the key "example.org" with port "80", or keep "0443" as written.
HostConfig host(std::string key, std::string port, std::string root = "",
                std::string resources = "") {
  HostConfig result;
  result.host = std::move(key);
  result.port = std::move(port);
  result.root = std::move(root);
  result.resources = std::move(resources);
  return result;
}

// Hosts are put in one by one in the given order, which the host-table order case relies on. TLS
// ports go into a separate table and need no matching host, so a case can have either without the
// other.
Config config_of(const std::vector<HostConfig>& hosts, const std::vector<std::string>& tls_ports) {
  Config config;
  config.file = "test.yaml";
  for (const HostConfig& entry : hosts) config.put_host(entry.host, entry);
  for (const std::string& port : tls_ports) {
    config.ssl[port] = SslConfig{port, "key.pem", "cert.pem"};
  }
  return config;
}

// `messages` lists the expected log lines in order: two for each host, document root before
// resources root, also when a root is empty.
struct PortsCase {
  std::string name;
  Config config;
  std::vector<std::string> ports;
  std::vector<std::string> tls_ports;
  std::vector<std::string> messages;
};

// Ports come from the host table and are compared as texts: hosts on 9000, 8000 and 9000 give
// {"9000", "8000"}, in order of first appearance, while "0443" and "443" stay two ports. The log
// lines are not merged that way, so the same three hosts still give six lines.
TEST(PortsTest, PortSetsAndTheirLogLines) {
  ASSERT_TRUE(log_enabled(Severity::info)) << "the port lines are checked at level info";
  Config command_line_mode = config_of({}, {});
  command_line_mode.file = "None";
  HostConfig default_host = host("127.0.0.1", "8080", "default/welcomepage");
  command_line_mode.put_host("127.0.0.1:8080", default_host);

  const std::vector<PortsCase> cases = {
      {"command-line mode without TLS",
       command_line_mode,
       {"8080"},
       {},
       {"127.0.0.1:8080: Document root: default/welcomepage", "127.0.0.1:8080: Resources root: "}},
      {"two hosts on 80 and one TLS host",
       config_of({host("a.example:80", "80", "/srv/a", "/srv/res"), host("b.example:80", "80"),
                  host("c.example:8443", "8443", "/srv/c")},
                 {"8443"}),
       {"80", "8443"},
       {"8443"},
       {"a.example:80: Document root: /srv/a", "a.example:80: Resources root: /srv/res",
        "b.example:80: Document root: ", "b.example:80: Resources root: ",
        "c.example:8443: Document root: /srv/c", "c.example:8443: Resources root: "}},
      {"TLS entry without a host opens nothing",
       config_of({host("a.example:8080", "8080")}, {"443"}),
       {"8080"},
       {"443"},
       {"a.example:8080: Document root: ", "a.example:8080: Resources root: "}},
      {"ports are texts: 0443 and 443 differ",
       config_of({host("a.example:0443", "0443"), host("b.example:443", "443")}, {"443"}),
       {"0443", "443"},
       {"443"},
       {"a.example:0443: Document root: ", "a.example:0443: Resources root: ",
        "b.example:443: Document root: ", "b.example:443: Resources root: "}},
      {"host key without a port gives 80",
       config_of({host("example.org", "80", "/srv/www")}, {}),
       {"80"},
       {},
       {"example.org: Document root: /srv/www", "example.org: Resources root: "}},
      {"host-table order, each port once",
       config_of({host("z:9000", "9000"), host("a:8000", "8000"), host("m:9000", "9000")}, {}),
       {"9000", "8000"},
       {},
       {"z:9000: Document root: ", "z:9000: Resources root: ", "a:8000: Document root: ",
        "a:8000: Resources root: ", "m:9000: Document root: ", "m:9000: Resources root: "}},
      {"port text that is not a number passes through",
       config_of({host("x:web", "web")}, {}),
       {"web"},
       {},
       {"x:web: Document root: ", "x:web: Resources root: "}},
      {"empty host table", config_of({}, {"443"}), {}, {"443"}, {}},
  };
  for (const PortsCase& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutCapture capture;
    const std::vector<std::string> ports = get_ports(c.config);
    // Taken before get_tls_ports runs, so `messages` holds what get_ports logged and nothing else.
    const std::vector<std::string> messages = log_messages(capture.stop());
    EXPECT_EQ(ports, c.ports);
    EXPECT_EQ(get_tls_ports(c.config), c.tls_ports);
    EXPECT_EQ(messages, c.messages);
  }
}

// Looks at the raw output, since the level and the source position are not part of the message
// texts compared above. The line number after the colon is left open, so edits to ports.cpp do not
// break the test.
TEST(PortsTest, PortLinesAreInfoLines) {
  StdoutCapture capture;
  get_ports(config_of({host("a:1", "1", "/r")}, {}));
  const std::string output = capture.stop();
  EXPECT_TRUE(output.starts_with("[info] ")) << output;
  EXPECT_NE(output.find("[src/process/ports.cpp:"), std::string::npos) << output;
}

struct PortTextCase {
  std::string name;
  std::string text;
  std::optional<std::uint64_t> expected;
};

// The whole text must be decimal digits after at most one plus sign; anything else gives nullopt.
// The limit is 64 bits, not the TCP range: 65616 is 65536 + 80 and must not come back as 80. The
// NUL case passes its length of 4, as the string would otherwise end at the NUL, and splits the
// literal so that the "1" does not join the octal escape.
TEST(PortsTest, ParsePortText) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<PortTextCase> cases = {
      {"plain", "80", 80},
      {"plus sign", "+80", 80},
      {"leading zeros", "0443", 443},
      {"zero", "0", 0},
      {"above the TCP range", "65616", 65616},
      {"largest 64-bit value", "18446744073709551615", max},
      {"2^64", "18446744073709551616", std::nullopt},
      {"far beyond 64 bits", "99999999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"two plus signs", "++80", std::nullopt},
      {"minus sign", "-80", std::nullopt},
      {"leading space", " 80", std::nullopt},
      {"trailing space", "80 ", std::nullopt},
      {"trailing letter", "80a", std::nullopt},
      {"hexadecimal", "0x50", std::nullopt},
      {"embedded NUL",
       std::string("80\0"
                   "1",
                   4),
       std::nullopt},
      {"arabic-indic digit", "\xd9\xa3", std::nullopt},
      {"plus after digits", "80+", std::nullopt},
  };
  for (const PortTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_port_text(c.text), c.expected);
  }
}

struct QuotaCase {
  std::string name;
  std::string quota;
  std::string period;
  std::optional<std::uint64_t> expected;
};

// The quota is divided by the period and rounded up: 150000 / 100000 is 1.5 and gives 2, 50000 /
// 100000 gives 1. A quota of -1 or 0, a zero period or text that is no number gives nullopt, which
// leaves the choice to the caller.
TEST(PortsTest, ProcessorsFromCpuQuota) {
  const std::vector<QuotaCase> cases = {
      {"no quota", "-1\n", "100000\n", std::nullopt},
      {"two whole processors", "200000\n", "100000\n", 2},
      {"fraction rounds up", "150000\n", "100000\n", 2},
      {"less than one", "50000\n", "100000\n", 1},
      {"without line ends", "400000", "100000", 4},
      {"zero period", "100000\n", "0\n", std::nullopt},
      {"zero quota", "0\n", "100000\n", std::nullopt},
      {"not a number", "max\n", "100000\n", std::nullopt},
      {"empty files", "", "", std::nullopt},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processors_from_cpu_quota(c.quota, c.period), c.expected);
  }
}

TEST(PortsTest, ProcessorCountIsTheQuotaElseTheAffinityMask) {
  std::optional<std::uint64_t> quota;
  // The first folder that holds both files decides, even when its quota gives nullopt; the second
  // folder is then not tried.
  for (const std::string folder : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    if (std::filesystem::exists(folder + "/cpu.cfs_quota_us") &&
        std::filesystem::exists(folder + "/cpu.cfs_period_us")) {
      quota = processors_from_cpu_quota(test::read_file(folder + "/cpu.cfs_quota_us"),
                                        test::read_file(folder + "/cpu.cfs_period_us"));
      break;
    }
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  // The mask counts the processors this process may run on, which can be fewer than the machine
  // has.
  const auto expected = quota ? *quota : static_cast<std::uint64_t>(CPU_COUNT(&mask));
  EXPECT_EQ(get_processor_count(), expected);
  EXPECT_GE(get_processor_count(), 1U);
}

}  // namespace
}  // namespace tolvar
