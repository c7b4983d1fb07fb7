// Hosts with compress: variants made once per content and coding, chosen
// by Accept-Encoding, answered like the document with their own tag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "handler_fixture.hpp"
#include "lib/compression.hpp"
#include "lib/limits.hpp"
#include "lib/sha256.hpp"
#include "site/request_handler.hpp"
#include "store/variant_cache.hpp"
#include "support/counting_file_system.hpp"
#include "support/decoding.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// Text that compresses well, of `size` bytes.
std::string page_text(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "<li>item " + std::to_string(line) + " of the list</li>\n";
  }
  text.resize(size);
  return text;
}

// The fixture tree of HandlerTest plus documents of several types and sizes:
//   page.html (4000 bytes), style.css (3000), photo.png (3000, a type not
//   compressed), tiny.html (255: below the size compressed), edge.html (256),
//   big.txt (over inline_compress_bytes), pre.js with a pre.js.gz sibling,
// and hosts:
//   zip:80       compress
//   css:80       compress with compress_types [text/css]
//   both:80      compress and precompressed
//   plain:80     neither
class CompressTest : public test::HandlerTest {
 protected:
  CompressTest() {
    for (const auto& [name, content] : std::initializer_list<std::pair<std::string, std::string>>{
             {"site/page.html", page_text(4000)},
             {"site/style.css", page_text(3000)},
             {"site/photo.png", page_text(3000)},
             {"site/tiny.html", page_text(min_compressed_document_bytes - 1)},
             {"site/edge.html", page_text(min_compressed_document_bytes)},
             {"site/big.txt", page_text(inline_compress_bytes + 1)},
             {"site/pre.js", page_text(2000)},
             {"site/pre.js.gz", "precompressed gzip bytes"},
         }) {
      test::set_mtime(dir.write(name, content), test::file_seconds, test::file_nanos);
    }
    HostConfig zip = root("site");
    zip.compress = true;
    add("zip:80", zip);
    HostConfig css = root("site");
    css.compress = true;
    css.compress_types = {"text/css"};
    add("css:80", css);
    HostConfig both = root("site");
    both.compress = true;
    both.precompressed = true;
    add("both:80", both);
    add("plain:80", root("site"));
    // An hour after the files were written, so that their versions are
    // settled and their tags remembered, as the loop needs them.
    clock = [at = system_now() + std::chrono::hours(1)] { return at; };
  }

  // The real compressor, counted.
  VariantCache::Compressor counted() {
    return [this](std::string_view bytes, std::string_view coding, int level,
                  const std::atomic<bool>* stopping) {
      ++compressions;
      return compress_bytes(bytes, coding, level, stopping);
    };
  }

  HandlerServices services(bool may_wait = true) {
    HandlerServices made;
    made.clock = clock;
    made.media_types = &media_types;
    made.files = &files;
    made.etags = &etags;
    made.variants = &variants;
    made.may_wait = may_wait;
    return made;
  }

  Response ask(std::string_view request) {
    return handle_request(request, Arrival{"80", "80"}, config, services());
  }

  // One pass as a port's event loop makes it (may_wait false).
  Response ask_on_loop(std::string_view request) {
    DocumentTags tags;
    HandlerOutcome outcome =
        handle_request(request, Arrival{"80", "80"}, config, services(false), tags);
    if (!std::holds_alternative<Response>(outcome)) {
      ADD_FAILURE() << "the loop's pass did not answer";
      return {};
    }
    return std::move(std::get<Response>(outcome));
  }

  static std::string accepting(std::string_view codings) {
    return "Accept-Encoding: " + std::string(codings) + "\r\n";
  }

  std::string file(const std::string& relative) const { return test::read_file(path(relative)); }

  std::atomic<int> compressions{0};
  test::CountingFileSystem files;
  EtagCache etags{64};
  VariantCache variants{1 << 20, counted()};
};

// The fields of an answer that compression decides.
struct Fields {
  std::optional<std::string> encoding;
  std::optional<std::string> vary;
  std::optional<std::string> etag;
  std::optional<std::string> length;
};

Fields fields_of(const Response& response) {
  const std::string head = test::head_of(response);
  return {test::header_value(head, "Content-Encoding"), test::header_value(head, "Vary"),
          test::header_value(head, "ETag"), test::header_value(head, "Content-Length")};
}

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

TEST_F(CompressTest, AcceptEncodingChoosesTheCoding) {
  const std::string original = file("site/page.html");
  const std::string tag = sha256_hex(original);
  const struct {
    std::string name;
    std::optional<std::string> accept;
    std::string coding;  // empty: sent as it is
  } cases[] = {
      {"br", "br", "br"},
      {"gzip", "gzip", "gzip"},
      {"x-gzip is gzip", "x-gzip", "gzip"},
      {"zstd", "zstd", "zstd"},
      {"a browser's list: brotli first", "gzip, deflate, br, zstd", "br"},
      {"zstd before gzip at equal weight", "gzip, zstd", "zstd"},
      {"the highest weight", "br;q=0.5, zstd;q=0.8, gzip;q=0.2", "zstd"},
      {"q=0 refuses", "br;q=0, gzip", "gzip"},
      {"* accepts every coding", "*", "br"},
      {"*;q=0 refuses all", "*;q=0", ""},
      {"identity only", "identity", ""},
      {"codings not made", "deflate, compress", ""},
      {"an empty field", "", ""},
      {"no field", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response =
        ask(get("/page.html", "zip", c.accept ? accepting(*c.accept) : std::string()));
    ASSERT_EQ(response.status, 200);
    const std::string body = test::body_text(response.body);
    const Fields fields = fields_of(response);
    EXPECT_EQ(fields.vary, "Accept-Encoding");
    EXPECT_EQ(fields.length, std::to_string(body.size()));
    EXPECT_EQ(test::header_value(test::head_of(response), "Content-Type"), "text/html");
    if (c.coding.empty()) {
      EXPECT_EQ(fields.encoding, std::nullopt);
      EXPECT_EQ(fields.etag, in_quotes(tag));
      EXPECT_EQ(body, original);
    } else {
      EXPECT_EQ(fields.encoding, c.coding);
      // Made while the request waited, at the fast level.
      EXPECT_EQ(fields.etag, in_quotes(tag + "-" + c.coding + "-fast"));
      EXPECT_LT(body.size(), original.size());
      EXPECT_EQ(test::decode(body, c.coding), original);
    }
  }
  // One variant per coding, however often asked for.
  EXPECT_EQ(compressions.load(), 3);
  EXPECT_EQ(variants.size(), 3U);
}

TEST_F(CompressTest, TheVariantAnswersConditionsRangesAndHead) {
  const std::string original = file("site/page.html");
  const std::string tag = sha256_hex(original);
  const std::string br_tag = in_quotes(tag + "-br");
  const Response full = ask(get("/page.html", "zip", accepting("br")));
  const std::string encoded = test::body_text(full.body);
  ASSERT_EQ(test::decode(encoded, "br"), original);

  const Response current =
      ask(get("/page.html", "zip", accepting("br") + "If-None-Match: " + br_tag + "\r\n"));
  EXPECT_EQ(current.status, 304);
  EXPECT_EQ(fields_of(current).etag, br_tag);
  EXPECT_EQ(fields_of(current).vary, "Accept-Encoding");
  EXPECT_EQ(fields_of(current).encoding, std::nullopt);
  EXPECT_EQ(test::body_text(current.body), "");

  // The plain tag is another representation's: the variant is sent.
  const Response other =
      ask(get("/page.html", "zip", accepting("br") + "If-None-Match: " + in_quotes(tag) + "\r\n"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(test::body_text(other.body), encoded);
  // The variant's tag from a client that no longer accepts br: the plain
  // document, in full.
  const Response changed = ask(get(
      "/page.html", "zip", accepting("gzip;q=0, identity") + "If-None-Match: " + br_tag + "\r\n"));
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(test::body_text(changed.body), original);

  const Response part = ask(get("/page.html", "zip", accepting("br") + "Range: bytes=3-9\r\n"));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(test::body_text(part.body), encoded.substr(3, 7));
  EXPECT_EQ(test::header_value(test::head_of(part), "Content-Range"),
            "bytes 3-9/" + std::to_string(encoded.size()));
  EXPECT_EQ(fields_of(part).encoding, "br");
  EXPECT_EQ(fields_of(part).length, "7");

  const Response beyond =
      ask(get("/page.html", "zip",
              accepting("br") + "Range: bytes=" + std::to_string(encoded.size()) + "-\r\n"));
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(test::header_value(test::head_of(beyond), "Content-Range"),
            "bytes */" + std::to_string(encoded.size()));

  const Response head = ask("HEAD /page.html HTTP/1.1\r\nHost: zip\r\n" + accepting("br") + "\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(test::head_of(head), test::head_of(full));
  EXPECT_EQ(test::body_text(head.body), "");
  EXPECT_EQ(compressions.load(), 1);
}

TEST_F(CompressTest, DocumentsSentAsTheyAre) {
  const struct {
    std::string name;
    std::string host;
    std::string target;
    std::optional<std::string> vary;
  } cases[] = {
      {"a type not compressed", "zip", "/photo.png", std::nullopt},
      {"a type left out of the host's list", "css", "/page.html", std::nullopt},
      {"one byte below the smallest compressed", "zip", "/tiny.html", "Accept-Encoding"},
      {"a host without compress", "plain", "/page.html", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = ask(get(c.target, c.host, accepting("br, gzip, zstd")));
    ASSERT_EQ(response.status, 200);
    const Fields fields = fields_of(response);
    EXPECT_EQ(fields.encoding, std::nullopt);
    EXPECT_EQ(fields.vary, c.vary);
    EXPECT_EQ(test::body_text(response.body), file("site" + c.target));
  }
  EXPECT_EQ(compressions.load(), 0);
  // The host's own list and the smallest size compressed.
  for (const auto& [host, target] :
       {std::pair{"css", "/style.css"}, std::pair{"zip", "/edge.html"}}) {
    SCOPED_TRACE(target);
    const Response response = ask(get(target, host, accepting("gzip")));
    EXPECT_EQ(fields_of(response).encoding, "gzip");
    EXPECT_EQ(test::decode(test::body_text(response.body), "gzip"),
              file(std::string("site") + target));
  }
}

TEST_F(CompressTest, APrecompressedSiblingWinsOverAVariant) {
  const Response sibling = ask(get("/pre.js", "both", accepting("gzip")));
  EXPECT_EQ(fields_of(sibling).encoding, "gzip");
  EXPECT_EQ(test::body_text(sibling.body), "precompressed gzip bytes");
  EXPECT_EQ(fields_of(sibling).vary, "Accept-Encoding");
  EXPECT_EQ(test::occurrences(test::head_of(sibling), "Vary:"), 1U);
  // Without a sibling in the coding asked for, the variant answers.
  const Response made = ask(get("/pre.js", "both", accepting("br")));
  EXPECT_EQ(fields_of(made).encoding, "br");
  EXPECT_EQ(test::decode(test::body_text(made.body), "br"), file("site/pre.js"));
  EXPECT_EQ(compressions.load(), 1);
}

TEST_F(CompressTest, RequestsAtOnceShareOneVariant) {
  const std::string original = file("site/page.html");
  constexpr int thread_count = 8;
  std::vector<Response> answers(thread_count);
  std::vector<std::thread> threads;
  for (int index = 0; index < thread_count; ++index) {
    threads.emplace_back([&, index] {
      answers[static_cast<std::size_t>(index)] = ask(get("/page.html", "zip", accepting("zstd")));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Response& answer : answers) {
    EXPECT_EQ(fields_of(answer).encoding, "zstd");
    EXPECT_EQ(test::decode(test::body_text(answer.body), "zstd"), original);
  }
  EXPECT_EQ(compressions.load(), 1);
}

TEST_F(CompressTest, TheLoopNeverCompressesItQueues) {
  const std::string original = file("site/page.html");
  // A worker reads the tag first: the loop answers documents whose tags are known.
  ask(get("/page.html", "zip"));
  const Response first = ask_on_loop(get("/page.html", "zip", accepting("br")));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(fields_of(first).encoding, std::nullopt);
  EXPECT_EQ(fields_of(first).vary, "Accept-Encoding");
  EXPECT_EQ(test::body_text(first.body), original);
  EXPECT_EQ(compressions.load(), 0);
  EXPECT_EQ(variants.queued(), 1U);
  // Asked again before the background ran: still one job.
  ask_on_loop(get("/page.html", "zip", accepting("br")));
  EXPECT_EQ(variants.queued(), 1U);

  EXPECT_EQ(variants.run_queued(system_file_system(), 10), 1U);
  const Response later = ask_on_loop(get("/page.html", "zip", accepting("br")));
  EXPECT_EQ(fields_of(later).encoding, "br");
  // Made in the background, at the best level.
  EXPECT_EQ(test::body_text(later.body), compress_bytes(original, "br", 11));
  EXPECT_EQ(compressions.load(), 1);
}

TEST_F(CompressTest, AFastVariantIsReplacedByTheBestWithItsOwnTag) {
  const std::string original = file("site/page.html");
  const std::string tag = sha256_hex(original);
  const std::string fast_tag = in_quotes(tag + "-br-fast");
  const std::string best_tag = in_quotes(tag + "-br");
  const Response fast = ask(get("/page.html", "zip", accepting("br")));
  EXPECT_EQ(fields_of(fast).etag, fast_tag);
  const std::string fast_bytes = test::body_text(fast.body);
  EXPECT_EQ(fast_bytes, compress_bytes(original, "br", 5));
  // The fast variant answers, and the best one is queued once.
  EXPECT_EQ(variants.queued(), 1U);
  EXPECT_EQ(test::body_text(ask(get("/page.html", "zip", accepting("br"))).body), fast_bytes);
  EXPECT_EQ(variants.queued(), 1U);

  EXPECT_EQ(variants.run_queued(system_file_system(), 10), 1U);
  const Response best = ask(get("/page.html", "zip", accepting("br")));
  EXPECT_EQ(fields_of(best).etag, best_tag);
  EXPECT_EQ(test::body_text(best.body), compress_bytes(original, "br", 11));
  EXPECT_EQ(variants.queued(), 0U) << "nothing left to improve";
  EXPECT_EQ(variants.size(), 1U);
  EXPECT_EQ(compressions.load(), 2);

  const struct {
    std::string name;
    std::string fields;
    std::uint16_t status;
    std::string etag;
  } cases[] = {
      // The content is the same: a copy of the fast variant is still current.
      {"the fast tag is current", "If-None-Match: " + fast_tag + "\r\n", 304, fast_tag},
      {"the best tag is current", "If-None-Match: " + best_tag + "\r\n", 304, best_tag},
      // Its bytes are not: a range of the best variant must not complete a
      // fast one, so the whole best variant is sent.
      {"If-Range with the fast tag", "If-Range: " + fast_tag + "\r\nRange: bytes=0-9\r\n", 200,
       best_tag},
      {"If-Range with the best tag", "If-Range: " + best_tag + "\r\nRange: bytes=0-9\r\n", 206,
       best_tag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = ask(get("/page.html", "zip", accepting("br") + c.fields));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(fields_of(response).etag, c.etag);
  }
}

TEST_F(CompressTest, ALargeDocumentWaitsForTheBackgroundOnAWorkerToo) {
  const std::string original = file("site/big.txt");
  const Response first = ask(get("/big.txt", "zip", accepting("zstd")));
  EXPECT_EQ(fields_of(first).encoding, std::nullopt);
  EXPECT_EQ(test::body_text(first.body), original);
  EXPECT_EQ(variants.queued(), 1U);
  EXPECT_EQ(variants.run_queued(system_file_system(), 10), 1U);
  const Response later = ask(get("/big.txt", "zip", accepting("zstd")));
  EXPECT_EQ(fields_of(later).encoding, "zstd");
  EXPECT_EQ(test::decode(test::body_text(later.body), "zstd"), original);
}

TEST_F(CompressTest, AnotherKeptCodingAnswersWhileTheBestIsMade) {
  const std::string original = file("site/big.txt");
  ask(get("/big.txt", "zip", accepting("gzip")));
  EXPECT_EQ(variants.run_queued(system_file_system(), 10), 1U);
  // br is best for this client but not made yet: gzip answers, br is queued.
  const Response response = ask(get("/big.txt", "zip", accepting("br, gzip")));
  EXPECT_EQ(fields_of(response).encoding, "gzip");
  EXPECT_EQ(test::decode(test::body_text(response.body), "gzip"), original);
  EXPECT_EQ(variants.queued(), 1U);
}

TEST_F(CompressTest, ADocumentChangedUnderItsTagIsNotKept) {
  // The tag is read and remembered, then the bytes change in place with
  // the same size and times: the version looks the same, the content is not.
  files.set_changed(test::utc_time(2026, 12, 13, 10, 0, 0));
  ask(get("/page.html", "zip"));
  const std::string old_tag = sha256_hex(file("site/page.html"));
  std::string changed = file("site/page.html");
  changed[0] = '#';
  test::set_mtime(dir.write("site/page.html", changed), test::file_seconds, test::file_nanos);
  const Response response = ask(get("/page.html", "zip", accepting("br")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(fields_of(response).encoding, std::nullopt);
  EXPECT_FALSE(variants.find(old_tag, "br").has_value());
  EXPECT_EQ(variants.size(), 0U);
  EXPECT_EQ(compressions.load(), 0);
}

}  // namespace
}  // namespace tolvar
