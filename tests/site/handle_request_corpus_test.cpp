// The seed corpus of the fuzz target (fuzz/corpus), replayed in every build
// against the fuzz target's own site and checked against its own answer
// rules (fuzz/handler_site.hpp, fuzz/response_invariants.hpp), with the log
// at debug level as the fuzz target runs it. Each seed also has the status
// it is answered with, so the corpus keeps reaching every phase of the
// handler; and the rule checker is shown to name each broken rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/handler_site.hpp"
#include "fuzz/response_invariants.hpp"
#include "http1/handle_bytes.hpp"
#include "log/log.hpp"
#include "site/request_handler.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

const bool debug_logging = test::use_debug_log_level();

using testing::IsEmpty;

struct Seed {
  std::string name;
  std::string bytes;
};

std::vector<Seed> read_corpus() {
  std::vector<Seed> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(TOLVAR_SOURCE_DIR) / "fuzz/corpus")) {
    if (!entry.is_regular_file()) continue;
    seeds.push_back({entry.path().filename().string(), test::read_file(entry.path())});
  }
  std::sort(seeds.begin(), seeds.end(),
            [](const Seed& a, const Seed& b) { return a.name < b.name; });
  return seeds;
}

// The status each seed gets from the fuzz site, and why.
const std::map<std::string, int> expected_statuses = {
    {"authorization_wrong", 401},     // bob's line ends in CR LF: it matches nobody
    {"authorized", 200},              //
    {"conditional_both", 200},        // a weak If-None-Match decides alone and never matches
    {"conditional_date", 304},        // a date after the file's time
    {"conditional_tag", 304},         // the exact tag of "abc"
    {"get", 200},                     //
    {"get_default_document", 200},    // "/" is /index.html
    {"get_directory", 404},           //
    {"get_fifo", 404},                // not a regular file
    {"get_lf_only", 404},             // other:443 is not served on 80: main has no readme.txt
    {"get_missing_resources", 404},   // the host's own page
    {"get_query", 200},               // the query is cut off
    {"head", 200},                    //
    {"head_unauthorized", 401},       //
    {"if_range_date", 206},           // the settled Last-Modified date
    {"if_range_other_tag", 200},      // a weak tag never lets the range apply
    {"if_range_tag", 206},            // the document's tag
    {"invalid_utf8", 404},            //
    {"long_head", 200},               // credentials after the first KiB still count
    {"no_root", 404},                 // a host without a root serves no documents
    {"options", 404},                 //
    {"origin_referer", 200},          // "//" in Origin and Referer is no traversal
    {"percent_cut", 400},             // "%2" at the end
    {"percent_malformed", 400},       // "%zz"
    {"percent_nul", 404},             // a decoded NUL opens nothing
    {"percent_slash", 200},           // %2F decodes to "/": /docs/readme.txt
    {"percent_space", 200},           // "my file.html"
    {"percent_traversal", 400},       // %2e%2E is ".."
    {"percent_utf8", 200},            // the UTF-8 name; the query is not decoded
    {"post", 404},                    //
    {"range", 206},                   //
    {"range_beyond_end", 416},        // the first position is the length
    {"range_empty_document", 416},    // nothing to slice
    {"range_head", 200},              // HEAD ignores Range
    {"range_open_end", 206},          // the last position is clamped
    {"range_several", 200},           // several ranges: the whole document
    {"range_status_page", 404},       // status pages are sent whole
    {"range_suffix", 206},            // unit in any case, spaces around the range
    {"redirect", 301},                // redirect hosts answer before the traversal test
    {"redirect_authorized", 302},     //
    {"traversal_slashes", 400},       //
    {"traversal_unauthorized", 400},  // 400 even without credentials
    {"unauthorized", 401},            //
    {"site_fallback", 200},           // a missing document answers the fallback
    {"site_index_page", 200},         // /about/ is about/index.html
    {"site_index_redirect", 301},     // /about gets its slash
    {"site_keep_path", 302},          // the path follows the redirect target
    {"site_precompressed", 206},      // app.js.gz weighs more; the range is of its bytes
    {"site_traversal", 400},          // never the fallback
};

int status_of(const std::string& head) {
  return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
}

// The values of the Authorization, Proxy-Authorization and Cookie lines of a
// request, which the log must never show.
std::vector<std::string> secrets_of(const std::string& request) {
  std::vector<std::string> secrets;
  std::istringstream lines(request);
  std::string line;
  while (std::getline(lines, line) && line != "\r" && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name != "authorization" && name != "proxy-authorization" && name != "cookie") continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    const std::size_t first = value.find_first_not_of(" \t");
    if (first != std::string::npos) secrets.push_back(value.substr(first));
  }
  return secrets;
}

TEST(HandleRequestCorpusTest, EverySeedIsAnsweredByTheRulesWithItsStatus) {
  ASSERT_TRUE(log_enabled(Severity::debug));
  const fuzz::HandlerSite site;
  const HandlerServices services;  // the running server's, as the fuzz target uses them
  const std::vector<Seed> seeds = read_corpus();
  ASSERT_FALSE(seeds.empty());

  struct Outcome {
    int status;
    std::vector<std::string> faults;
  };
  std::vector<Outcome> outcomes;
  test::StdoutCapture capture;
  for (const Seed& seed : seeds) {
    const Response response =
        handle_request(seed.bytes, fuzz::HandlerSite::arrival(), site.config(), services);
    outcomes.push_back(
        {status_of(test::head_of(response)), fuzz::response_faults(seed.bytes, response)});
  }
  const std::string log = capture.stop();

  std::set<std::string> unlisted;
  for (const auto& [name, status] : expected_statuses) unlisted.insert(name);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    SCOPED_TRACE("seed " + seeds[i].name);
    EXPECT_THAT(outcomes[i].faults, IsEmpty());
    const auto expected = expected_statuses.find(seeds[i].name);
    if (expected == expected_statuses.end()) {
      ADD_FAILURE() << "a seed without an expected status";
      continue;
    }
    unlisted.erase(seeds[i].name);
    EXPECT_EQ(outcomes[i].status, expected->second);
  }
  EXPECT_THAT(unlisted, IsEmpty()) << "expected statuses of seeds that are not in the corpus";

  // The hostile bytes went through the log: each is one well-formed line per
  // statement, and no credential or cookie of a seed is shown.
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(test::is_log_line(line)) << "log line " << count << ": " << line.substr(0, 300);
  }
  EXPECT_GE(count, static_cast<int>(seeds.size()));
  int secrets = 0;
  for (const Seed& seed : seeds) {
    for (const std::string& secret : secrets_of(seed.bytes)) {
      ++secrets;
      EXPECT_EQ(log.find(secret), std::string::npos) << seed.name << " logged " << secret;
    }
  }
  EXPECT_GT(secrets, 0) << "no seed carries credentials or a cookie";
}

// An answer as the rules see it: its head as written and a body of memory
// or a file slice of a given length (the descriptor is never read).
struct WireAnswer {
  std::string head;
  Body body;
};
WireAnswer answer(std::string head, std::string body) {
  return {std::move(head), std::move(body)};
}
WireAnswer slice_answer(std::string head, std::uint64_t length) {
  return {std::move(head), FileSlice{FileDescriptor(), 0, length}};
}

const std::string base = "Server: tolvar/2\r\nConnection: close\r\n";
const std::string document_lines = "ETag: \"x\"\r\nContent-Type: text/plain\r\n";
const std::string challenge = "WWW-Authenticate: Basic realm=User Visible Realm\r\n";
const std::string get = "GET /a HTTP/1.1\r\n\r\n";
const std::string head_request = "HEAD /a HTTP/1.1\r\n\r\n";

TEST(ResponseRulesTest, KeptRulesGiveNoFaultAndEachBrokenRuleIsNamed) {
  struct Case {
    std::string name;
    std::string request;
    WireAnswer response;
    std::string fault;  // a part of the one expected sentence; empty: none
  };
  std::vector<Case> cases;
  const auto add = [&](std::string name, std::string request, WireAnswer response,
                       std::string fault) {
    cases.push_back({std::move(name), std::move(request), std::move(response), std::move(fault)});
  };
  // Answers that keep every rule.
  add("a document", get,
      slice_answer("HTTP/1.1 200 OK\r\n" + base + "Content-Length: 3\r\n" + document_lines + "\r\n",
                   3),
      "");
  add("HEAD of a document", head_request,
      answer("HTTP/1.1 200 OK\r\n" + base + "Content-Length: 3\r\n" + document_lines + "\r\n", ""),
      "");
  add("a slice", get,
      slice_answer("HTTP/1.1 206 Partial Content\r\n" + base + "Content-Length: 4\r\n" +
                       document_lines + "Content-Range: bytes 2-5/10\r\n\r\n",
                   4),
      "");
  add("an unsatisfiable range", get,
      answer("HTTP/1.1 416 Range Not Satisfiable\r\n" + base +
                 "Content-Length: 0\r\nContent-Range: bytes */10\r\n\r\n",
             ""),
      "");
  add("a redirect", get,
      answer("HTTP/1.1 301 Moved Permanently\r\nLocation: https://a/\r\n" + base + "\r\n", ""), "");
  add("a challenge", get,
      answer("HTTP/1.1 401 Unauthorized\r\n" + base + "Content-Length: 2\r\n" + challenge + "\r\n",
             "no"),
      "");
  add("a built-in page", get,
      answer("HTTP/1.1 503 Service Unavailable\r\n" + base + "Content-Length: 4\r\n\r\n", "busy"),
      "");

  // Answers that break one rule each.
  add("another version", get, answer("HTTP/1.0 200 OK\r\n" + base + "\r\n", ""), "HTTP/1.1");
  add("no end of head", get, answer("HTTP/1.1 404 Not Found\r\n" + base, ""), "empty line");
  add("two ends of head", get,
      answer("HTTP/1.1 404 Not Found\r\n" + base + "Content-Length: 0\r\n\r\nX: y\r\n\r\n", ""),
      "empty line");
  add("a bare LF", get,
      answer("HTTP/1.1 404 Not Found\nConnection: close\r\nContent-Length: 0\r\n\r\n", ""),
      "LF without CR");
  add("a bare CR", get,
      answer("HTTP/1.1 404 Not Found\r\n" + base + "X: a\rb\r\nContent-Length: 0\r\n\r\n", ""),
      "CR without LF");
  add("an unknown status", get,
      answer("HTTP/1.1 500 Internal Server Error\r\n" + base + "Content-Length: 0\r\n\r\n", ""),
      "unknown status");
  add("a known code with another reason", get,
      answer("HTTP/1.1 404 Missing\r\n" + base + "Content-Length: 0\r\n\r\n", ""),
      "unknown status");
  add("kept open", get,
      answer("HTTP/1.1 404 Not Found\r\nServer: tolvar/2\r\nContent-Length: 0\r\n\r\n", ""),
      "Connection: close");
  add("a length that is not the body's", get,
      answer("HTTP/1.1 404 Not Found\r\n" + base + "Content-Length: 5\r\n\r\n", "abc"),
      "Content-Length 5 but a body of 3");
  add("a full answer without length", get, answer("HTTP/1.1 404 Not Found\r\n" + base + "\r\n", ""),
      "0 Content-Length lines");
  add("a length that is no number", get,
      answer("HTTP/1.1 404 Not Found\r\n" + base + "Content-Length: 3x\r\n\r\n", "abc"),
      "not a number");
  add("HEAD with a body", head_request,
      answer("HTTP/1.1 503 Service Unavailable\r\n" + base + "Content-Length: 4\r\n\r\n", "busy"),
      "HEAD answer has a body");
  add("a document copied into memory", get,
      answer("HTTP/1.1 200 OK\r\n" + base + "Content-Length: 3\r\n" + document_lines + "\r\n",
             "abc"),
      "slice of its file");
  add("a 304 with a body", get, answer("HTTP/1.1 304 Not Modified\r\n" + base + "\r\n", "abc"),
      "bodiless status has a body");
  add("a redirect with a length", get,
      answer("HTTP/1.1 302 Found\r\nLocation: /\r\n" + base + "Content-Length: 0\r\n\r\n", ""),
      "bodiless status has a length");
  add("a slice to HEAD", head_request,
      slice_answer("HTTP/1.1 206 Partial Content\r\n" + base +
                       "Content-Length: 1\r\nContent-Range: bytes 0-0/10\r\n\r\n",
                   1),
      "206 answers a request that is not GET");
  add("a slice beyond the end", get,
      slice_answer("HTTP/1.1 206 Partial Content\r\n" + base +
                       "Content-Length: 2\r\nContent-Range: bytes 9-10/10\r\n\r\n",
                   2),
      "not a range inside the document");
  add("a slice of another size", get,
      slice_answer("HTTP/1.1 206 Partial Content\r\n" + base +
                       "Content-Length: 3\r\nContent-Range: bytes 2-5/10\r\n\r\n",
                   3),
      "not the range's size");
  add("a slice without range", get,
      slice_answer("HTTP/1.1 206 Partial Content\r\n" + base + "Content-Length: 3\r\n\r\n", 3),
      "0 Content-Range lines");
  add("a slice with a malformed range", get,
      slice_answer("HTTP/1.1 206 Partial Content\r\n" + base +
                       "Content-Length: 3\r\nContent-Range: bytes 2+4/10\r\n\r\n",
                   3),
      "is not \"bytes a-b/n\"");
  add("a range outside 206 and 416", get,
      answer("HTTP/1.1 404 Not Found\r\n" + base +
                 "Content-Length: 0\r\nContent-Range: bytes */10\r\n\r\n",
             ""),
      "Content-Range outside");
  add("416 with a body", get,
      answer("HTTP/1.1 416 Range Not Satisfiable\r\n" + base +
                 "Content-Length: 0\r\nContent-Range: bytes */10\r\n\r\n",
             "x"),
      "a 416 has a body");
  add("416 with a slice range", get,
      answer("HTTP/1.1 416 Range Not Satisfiable\r\n" + base +
                 "Content-Length: 0\r\nContent-Range: bytes 0-1/10\r\n\r\n",
             ""),
      "of a 416 is not");
  add("a 401 without challenge", get,
      answer("HTTP/1.1 401 Unauthorized\r\n" + base + "Content-Length: 0\r\n\r\n", ""),
      "401 without the challenge");
  add("a challenge on a 404", get,
      answer("HTTP/1.1 404 Not Found\r\n" + base + "Content-Length: 0\r\n" + challenge + "\r\n",
             ""),
      "challenge line outside 401");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> faults =
        fuzz::response_faults(c.request, c.response.head, c.response.body);
    if (c.fault.empty()) {
      EXPECT_THAT(faults, IsEmpty());
    } else {
      EXPECT_THAT(faults, testing::ElementsAre(testing::HasSubstr(c.fault)));
    }
  }
}

TEST(ResponseRulesTest, MethodIsTheFirstTokenOfTheRequestLine) {
  struct Case {
    std::string_view request;
    std::string_view method;
  };
  for (const Case& c : std::vector<Case>{{"HEAD / HTTP/1.1\r\n\r\n", "HEAD"},
                                         {"GET\r\n", "GET"},
                                         {"HEAD", "HEAD"},
                                         {"\r\nHEAD / HTTP/1.1\r\n", ""},
                                         {"head / HTTP/1.1\n", "head"},
                                         {"", ""}}) {
    EXPECT_EQ(fuzz::method_of(c.request), c.method) << c.request;
  }
}

}  // namespace
}  // namespace tolvar
