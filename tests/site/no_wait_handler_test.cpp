#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "handler_fixture.hpp"
#include "http1/handle_bytes.hpp"
#include "http1/head_writer.hpp"
#include "lib/limits.hpp"
#include "site/request_handler.hpp"
#include "store/no_wait_file_system.hpp"
#include "support/page_cache.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::HandlerTest;

// The log lines of a pass are compared: this program logs at level debug.
const bool debug_logging = test::use_debug_log_level();

// alice's password "secret" as bcrypt of cost 4.
const std::string bcrypt_secret = "$2y$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
const std::string alice_secret = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";

struct WaitCase {
  std::string name;
  std::string request;
  // The document's tag is remembered before the loop's pass.
  bool tag_known;
  // Readies the files after the tags are read; false: the case cannot be
  // made here.
  std::function<bool()> prepare;
};

// The handler as a port's event loop runs it (may_wait false, the file
// system that never waits) next to the handler of a worker. The clock
// stands an hour after the files were written, so their versions are
// settled and their tags may be remembered.
class NoWaitHandlerTest : public HandlerTest {
 protected:
  NoWaitHandlerTest() {
    for (const auto& [name, bytes] : std::initializer_list<std::pair<std::string, std::string>>{
             {"site/edge.bin", test::patterned_bytes(loop_body_bytes)},
             {"site/big.bin", test::patterned_bytes(loop_body_bytes + 1)},
             {"site/large.bin", test::patterned_bytes(5 * loop_body_bytes)},
             {"site/cold.txt", test::patterned_bytes(3 * 4096)},
         }) {
      test::set_mtime(dir.write(name, bytes), test::file_seconds, test::file_nanos);
    }
    const std::string crypt_file = dir.write("crypt.txt", "alice:" + bcrypt_secret + "\n").string();
    HostConfig crypt = root("site");
    crypt.authfile = crypt_file;
    add("crypt:80", crypt);
    // The same line after one that can never match, which is warned about
    // once per version of the file.
    const std::string warned_file =
        dir.write("warned.txt",
                  "bob:$1$saltsalt$9xy1btjgzLYfb7hivXtC//\nalice:" + bcrypt_secret + "\n")
            .string();
    HostConfig warned = root("site");
    warned.authfile = warned_file;
    add("warned:80", warned);
    // Credentials and a page of its own for 401.
    HostConfig guarded = root("site");
    guarded.resources = path("res");
    guarded.authfile = auth_file;
    add("guarded:80", guarded);
    clock = [at = system_now() + 1h] { return at; };
  }

  bool no_wait_works() const { return no_wait_file_system_works(); }

  HandlerServices services_for(bool may_wait, EtagCache& etags, AuthFileCache& auth) const {
    HandlerServices services;
    services.clock = clock;
    services.media_types = &media_types;
    services.etags = &etags;
    services.auth_files = &auth;
    services.may_wait = may_wait;
    if (!may_wait) services.files = &no_wait_file_system();
    return services;
  }

  // A worker's answer, its tags read on this thread and remembered.
  Response normal(std::string_view request, EtagCache& etags, AuthFileCache& auth) const {
    return handle_request(request, Arrival{"80", "80"}, config, services_for(true, etags, auth));
  }

  // One pass of the form with tags, as the loop (may_wait false) or a
  // worker runs it.
  HandlerOutcome pass(std::string_view request, bool may_wait, DocumentTags& tags, EtagCache& etags,
                      AuthFileCache& auth) const {
    return handle_request(request, Arrival{"80", "80"}, config, services_for(may_wait, etags, auth),
                          tags);
  }

  std::string file(const std::string& relative) const { return test::read_file(path(relative)); }

  void stop_then_resume(const WaitCase& c);
};

struct SameCase {
  std::string name;
  std::string request;
  std::string status_line;
  // The bytes of the body; nullopt where it is a built-in page.
  std::optional<std::string> body;
};

TEST_F(NoWaitHandlerTest, TheLoopsAnswerIsTheWorkersWithTheBodyInMemory) {
  if (!no_wait_works()) GTEST_SKIP() << "openat2 with RESOLVE_CACHED is missing";
  const std::string abc_tag = "\"" + std::string(test::sha_abc) + "\"";
  const std::string large = file("site/large.bin");
  const std::vector<SameCase> cases = {
      {"GET", get("/index.html", "main"), "HTTP/1.1 200 OK", "abc"},
      {"an empty document", get("/empty.html", "main"), "HTTP/1.1 200 OK", ""},
      {"a document of loop_body_bytes", get("/edge.bin", "main"), "HTTP/1.1 200 OK",
       file("site/edge.bin")},
      {"HEAD of a document too large for the loop", "HEAD /big.bin HTTP/1.1\r\nHost: main\r\n\r\n",
       "HTTP/1.1 200 OK", ""},
      {"304", get("/index.html", "main", "If-None-Match: " + abc_tag + "\r\n"),
       "HTTP/1.1 304 Not Modified", ""},
      {"404 with the host's own page", get("/missing.html", "beta"), "HTTP/1.1 404 Not Found",
       "custom 404 page"},
      {"404 built in", get("/missing.html", "main"), "HTTP/1.1 404 Not Found", std::nullopt},
      {"206", get("/digits.txt", "main", "Range: bytes=2-5\r\n"), "HTTP/1.1 206 Partial Content",
       "2345"},
      {"206 deep in a document too large for the loop",
       get("/large.bin", "main", "Range: bytes=50000-60000\r\n"), "HTTP/1.1 206 Partial Content",
       large.substr(50000, 10001)},
      {"redirect", get("/a/b", "moved"), "HTTP/1.1 301 Moved Permanently", ""},
      {"401 built in", get("/index.html", "secure"), "HTTP/1.1 401 Unauthorized", std::nullopt},
      {"401 with the host's own page", get("/index.html", "guarded"), "HTTP/1.1 401 Unauthorized",
       "custom 401 page"},
      {"authorized", get("/index.html", "secure", alice_secret), "HTTP/1.1 200 OK", "abc"},
      {"400 traversal", get("/../index.html", "main"), "HTTP/1.1 400 Bad Request", std::nullopt},
  };
  for (const SameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EtagCache etags(64);
    AuthFileCache auth;
    const Response worker = normal(c.request, etags, auth);
    ASSERT_EQ(test::status_line_of(test::head_of(worker)), c.status_line);

    DocumentTags tags;
    HandlerOutcome outcome = pass(c.request, false, tags, etags, auth);
    ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << "stopped with MustWait";
    const Response& loop = std::get<Response>(outcome);
    EXPECT_EQ(write_head(loop), write_head(worker));
    EXPECT_EQ(write_head(loop, Persistence::keep_alive),
              write_head(worker, Persistence::keep_alive));
    EXPECT_EQ(loop.user, worker.user);
    ASSERT_TRUE(std::holds_alternative<std::string>(loop.body)) << "the body is still a file";
    EXPECT_EQ(std::get<std::string>(loop.body), test::body_text(worker.body));
    if (c.body) {
      EXPECT_EQ(std::get<std::string>(loop.body), *c.body);
    }
  }
}

// The loop's pass over the request stops with MustWait, keeping its log
// lines; a worker's pass over it then gives the answer and writes the log of
// one worker's pass, each line once.
void NoWaitHandlerTest::stop_then_resume(const WaitCase& c) {
  // Tags read by a worker's earlier request, with credentials checked by a
  // cache of its own (no verdict remembered here).
  const auto ready = [&](EtagCache& etags) {
    if (!c.tag_known) return;
    AuthFileCache other;
    normal(c.request, etags, other);
    ASSERT_GT(etags.size(), 0U);
  };

  EtagCache etags(64);
  AuthFileCache auth;
  ready(etags);
  if (c.prepare && !c.prepare()) {
    std::cout << "skipped: the case cannot be made on this file system\n";
    return;
  }
  DocumentTags tags;
  test::StdoutCapture loop_capture;
  const HandlerOutcome stopped = pass(c.request, false, tags, etags, auth);
  const std::vector<std::string> loop_log = test::log_messages(loop_capture.stop());
  ASSERT_TRUE(std::holds_alternative<MustWait>(stopped));
  // The stopped pass says nothing yet: its lines go on with the request.
  EXPECT_TRUE(loop_log.empty());
  EXPECT_FALSE(tags.log.empty());

  test::StdoutCapture worker_capture;
  HandlerOutcome resumed = pass(c.request, true, tags, etags, auth);
  std::vector<std::string> log = loop_log;
  for (std::string& line : test::log_messages(worker_capture.stop())) log.push_back(line);
  ASSERT_TRUE(std::holds_alternative<Response>(resumed));

  // The same request answered by a worker alone, from the same start.
  EtagCache fresh_etags(64);
  AuthFileCache fresh_auth;
  ready(fresh_etags);
  DocumentTags fresh_tags;
  test::StdoutCapture once_capture;
  HandlerOutcome once = pass(c.request, true, fresh_tags, fresh_etags, fresh_auth);
  const std::vector<std::string> once_log = test::log_messages(once_capture.stop());
  ASSERT_TRUE(std::holds_alternative<Response>(once));

  EXPECT_EQ(log, once_log);
  const Response& after = std::get<Response>(resumed);
  const Response& alone = std::get<Response>(once);
  EXPECT_EQ(write_head(after), write_head(alone));
  EXPECT_EQ(test::body_text(after.body), test::body_text(alone.body));
}

TEST_F(NoWaitHandlerTest, WhatWouldWaitStopsThePassAndTheWorkerSaysTheRest) {
  if (!no_wait_works()) GTEST_SKIP() << "openat2 with RESOLVE_CACHED is missing";
  const std::vector<WaitCase> cases = {
      {"a body larger than loop_body_bytes not in the page cache", get("/big.bin", "main"), true,
       [&] { return test::evict_pages(path("site/big.bin")); }},
      {"a range larger than loop_body_bytes not in the page cache",
       get("/large.bin", "main", "Range: bytes=100-16484\r\n"), true,
       [&] { return test::evict_pages(path("site/large.bin")); }},
      {"a tag not known", get("/index.html", "main"), false, {}},
      {"the host's own 404 page whose tag is not known", get("/missing.html", "beta"), false,
       [&] { return !std::filesystem::exists(path("site/missing.html")); }},
      {"a crypt line whose verdict is not remembered",
       get("/index.html", "crypt", alice_secret),
       true,
       {}},
      {"a body not in the page cache", get("/cold.txt", "main"), true,
       [&] { return test::evict_pages(path("site/cold.txt")); }},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    stop_then_resume(c);
  }
}

// A body larger than the loop reads into memory goes out from its file when
// all its pages are in the page cache: the loop sends it, no worker.
TEST_F(NoWaitHandlerTest, ACachedLargeBodyStaysItsFileForTheLoopToSend) {
  if (!no_wait_works()) GTEST_SKIP() << "openat2 with RESOLVE_CACHED is missing";
  const struct {
    std::string name;
    std::string request;
    std::uint64_t length;
  } cases[] = {
      {"a whole document", get("/big.bin", "main"), loop_body_bytes + 1},
      {"a range", get("/large.bin", "main", "Range: bytes=100-16484\r\n"), 16385},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EtagCache etags(64);
    AuthFileCache auth;
    const Response worker = normal(c.request, etags, auth);
    DocumentTags tags;
    HandlerOutcome outcome = pass(c.request, false, tags, etags, auth);
    ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << "stopped with MustWait";
    const Response& loop = std::get<Response>(outcome);
    EXPECT_EQ(write_head(loop), write_head(worker));
    const FileSlice* slice = std::get_if<FileSlice>(&loop.body);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->length, c.length);
    EXPECT_EQ(test::body_text(loop.body), test::body_text(worker.body));
  }
}

// The loop's pass reads the authentication file first and warns about its
// line that can never match, once for the file's version; the worker's pass
// does not warn again, so the count of lines it keeps quiet must not include
// that warning, or its first line of its own (the verdict) is lost.
TEST_F(NoWaitHandlerTest, AWarningSaidOnceByTheLoopCostsTheWorkerNoLine) {
  if (!no_wait_works()) GTEST_SKIP() << "openat2 with RESOLVE_CACHED is missing";
  stop_then_resume({"a crypt line after a line that can never match",
                    get("/index.html", "warned", alice_secret),
                    true,
                    {}});
}

TEST_F(NoWaitHandlerTest, ARememberedCryptVerdictIsAnsweredInTheLoop) {
  if (!no_wait_works()) GTEST_SKIP() << "openat2 with RESOLVE_CACHED is missing";
  const std::string request = get("/index.html", "crypt", alice_secret);
  EtagCache etags(64);
  AuthFileCache auth;
  DocumentTags tags;
  ASSERT_TRUE(std::holds_alternative<MustWait>(pass(request, false, tags, etags, auth)));

  // A worker checks the password once and remembers the verdict.
  const Response worker = normal(request, etags, auth);
  ASSERT_EQ(test::status_line_of(test::head_of(worker)), "HTTP/1.1 200 OK");

  const struct {
    std::string name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"the remembered password", request, "HTTP/1.1 200 OK"},
      // Only a correct pair is remembered; a wrong one is checked anew.
      {"another password", get("/index.html", "crypt", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentTags fresh;
    HandlerOutcome outcome = pass(c.request, false, fresh, etags, auth);
    if (c.status_line.empty()) {
      EXPECT_TRUE(std::holds_alternative<MustWait>(outcome));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Response>(outcome));
    const Response& loop = std::get<Response>(outcome);
    EXPECT_EQ(write_head(loop), write_head(worker));
    EXPECT_EQ(loop.user, "alice");
    ASSERT_TRUE(std::holds_alternative<std::string>(loop.body));
    EXPECT_EQ(std::get<std::string>(loop.body), "abc");
  }
}

}  // namespace
}  // namespace tolvar
