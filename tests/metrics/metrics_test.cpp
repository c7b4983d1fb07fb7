// The process's counts and their Prometheus text: what is counted where,
// and the exposition format a scraper reads.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvar {
namespace {

// The threads add different amounts, 1 to 8, so additions lost from one thread or left out of the
// sum show as a wrong total: 10,000 times 36 is 360,000. The value is read after the joins, when
// no addition is still under way.
TEST(StripedCounter, SumsWhatEveryThreadAdds) {
  StripedCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < 10'000; ++i) counter.add(static_cast<std::uint64_t>(t + 1));
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.value(), 10'000u * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8));
}

// The same request is counted twice and the first leaves no trace: the cell reads 0 before
// enable() and 1, not 2, at the end. The row is the status class less one, so 200 is row 1; the
// column is the protocol, with HTTP/1.0, HTTP/1.1 and HTTP/2 at 0, 1 and 2.
TEST(ProcessMetrics, CountsNothingUntilEnabled) {
  ProcessMetrics metrics;
  metrics.count_request(0, 200, RequestProtocol::http11);
  EXPECT_EQ(metrics.requests(0)[1][1], 0u);
  metrics.enable(2);
  metrics.count_request(0, 200, RequestProtocol::http11);
  EXPECT_EQ(metrics.requests(0)[1][1], 1u);
}

TEST(ProcessMetrics, RequestsByHostStatusClassAndProtocol) {
  ProcessMetrics metrics;
  metrics.enable(3);
  const struct {
    std::optional<std::size_t> host;
    std::uint16_t status;
    RequestProtocol protocol;
  } requests[] = {
      {0, 200, RequestProtocol::http11}, {0, 206, RequestProtocol::http11},
      {0, 304, RequestProtocol::http2},  {2, 404, RequestProtocol::http10},
      {2, 503, RequestProtocol::http2},  {std::nullopt, 400, RequestProtocol::http11},
      {7, 200, RequestProtocol::http11},  // no such host: counted as no host's
      {1, 999, RequestProtocol::http11},  // never sent; counted as a server fault
  };
  for (const auto& r : requests) metrics.count_request(r.host, r.status, r.protocol);
  EXPECT_EQ(metrics.requests(0)[1][1], 2u);  // 2xx over HTTP/1.1
  EXPECT_EQ(metrics.requests(0)[2][2], 1u);  // 3xx over HTTP/2
  EXPECT_EQ(metrics.requests(2)[3][0], 1u);  // 4xx over HTTP/1.0
  EXPECT_EQ(metrics.requests(2)[4][2], 1u);  // 5xx over HTTP/2
  // A status outside the usual classes lands in the last row, the one 503 uses; 999 / 100 - 1
  // would give row 8.
  EXPECT_EQ(metrics.requests(1)[4][1], 1u);
  EXPECT_EQ(metrics.requests(std::nullopt)[3][1], 1u);
  // Host 7 is beyond the three enabled, so its request joins the cells that std::nullopt selects.
  EXPECT_EQ(metrics.requests(std::nullopt)[1][1], 1u);
}

// i % 100 sends 100 requests of each thread to each host, so the four threads compete for the same
// cells. A lost update leaves the sum below 4 * 10,000.
TEST(ProcessMetrics, HostsCountedFromManyThreadsLoseNothing) {
  ProcessMetrics metrics;
  metrics.enable(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&metrics] {
      for (std::size_t i = 0; i < 10'000; ++i) {
        metrics.count_request(i % 100, 200, RequestProtocol::http2);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::uint64_t total = 0;
  for (std::size_t host = 0; host < 100; ++host) total += metrics.requests(host)[1][2];
  EXPECT_EQ(total, 40'000u);
}

TEST(MetricsText, FamiliesSamplesAndLabels) {
  ProcessMetrics metrics;
  metrics.enable(3);
  metrics.count_request(0, 200, RequestProtocol::http11);
  metrics.count_request(0, 200, RequestProtocol::http11);
  metrics.count_request(2, 404, RequestProtocol::http2);
  metrics.sent_bytes.add(1234);
  metrics.connections_open.store(5);
  metrics.limited_requests.add(3);
  // A name belongs to the host index equal to its position, so index 2 gets the name that needs
  // escaping. The four numbers come back below as start time, reloads, hashing queue and hashing
  // readings.
  const std::string text = render_metrics(metrics, {1797580000.5, 2, 1, 9},
                                          {"www.example.org:80", "idle:80", "we\"ird\\:80"});
  const std::vector<std::string> lines = {
      "# TYPE tolvar_requests_total counter\n",
      "tolvar_requests_total{host=\"www.example.org:80\",code=\"2xx\",protocol=\"HTTP/1.1\"} 2\n",
      "tolvar_requests_total{host=\"we\\\"ird\\\\:80\",code=\"4xx\",protocol=\"HTTP/2\"} 1\n",
      "tolvar_sent_bytes_total 1234\n",
      "# TYPE tolvar_connections_open gauge\n",
      "tolvar_connections_open 5\n",
      "tolvar_limited_total{limit=\"rate\"} 3\n",
      "tolvar_limited_total{limit=\"connections\"} 0\n",
      "tolvar_hashing_queue 1\n",
      "tolvar_hashing_readings_total 9\n",
      "tolvar_reloads_total 2\n",
      "tolvar_start_time_seconds 1797580000.500\n",
  };
  // Lines are looked up one by one, so their order is not fixed here. The newline in each pins the
  // end of the value, so a 50 cannot pass for a 5.
  for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
  // A host that answered nothing has no series.
  EXPECT_EQ(text.find("idle:80"), std::string::npos);
  // Every line is a comment or a sample, and the text ends with a line end.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("# HELP tolvar_") || line.starts_with("# TYPE tolvar_") ||
                line.starts_with("tolvar_"))
        << line;
    start = end + 1;
  }
}

// A raw newline would split a sample in two and a bare quote would end the label value early. The
// backslash is escaped as well, which keeps the other escapes unambiguous.
TEST(MetricsText, LabelValuesAreEscaped) {
  const struct {
    std::string_view value;
    std::string_view escaped;
  } cases[] = {
      {"plain:80", "plain:80"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_label_value(c.value), c.escaped) << c.value;
}

}  // namespace
}  // namespace tolvar
