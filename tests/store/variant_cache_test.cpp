/*
 * Checks the cache of compressed documents, from a request for one variant to what is left for the
 * next start. A variant is found by its document's hash and its coding; when it is missing, the
 * document is read, compared with the hash, compressed and kept within a bound on bytes. Variants
 * made fast for a request can be queued and made again at the best level from the file, and the
 * best ones also go to a directory. Most tests put in a compressor of their own, so that calls and
 * sizes are known exactly; those that decode the result use the real one.
 */
#include "store/variant_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/limits.hpp"
#include "lib/sha256.hpp"
#include "support/decoding.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// A compressor that counts its calls and remembers the last level; its
// "variant" is the coding's name and the input's first half, so a result
// names what it was made from.
struct CountingCompressor {
  std::atomic<int> calls{0};
  std::atomic<int> last_level{0};

  // The function returned points back to this object, so the counter must outlive the cache that
  // holds it. The tests declare the counter first for that reason.
  VariantCache::Compressor function() {
    return [this](std::string_view bytes, std::string_view coding, int level,
                  const std::atomic<bool>*) -> std::optional<std::string> {
      ++calls;
      last_level = level;
      // The prefix counts towards the size: 1000 bytes for br give 3 + 500 = 503, still fewer than
      // the document, so the cache keeps the result as a useful variant.
      return std::string(coding) + ":" + std::string(bytes.substr(0, bytes.size() / 2));
    };
  }
};

// The bytes of a variant, to compare with the bytes expected.
std::optional<std::string> bytes_of(std::optional<KeptVariant> variant) {
  // Nothing kept stays apart from a variant kept empty: the first gives no value, the second an
  // empty string, and the tests tell them apart.
  if (!variant) return std::nullopt;
  return std::move(variant->bytes);
}

// Holds its own copy of the bytes and hands out another at each call, so it can be called again
// and does not depend on the caller's string.
VariantCache::ReadDocument returning(std::string bytes) {
  return [bytes] { return std::optional<std::string>(bytes); };
}

TEST(VariantCache, MakesOnceAndKeepsUnderTagAndCoding) {
  CountingCompressor counter;
  VariantCache cache(1 << 20, counter.function());
  const std::string document(1000, 'a');
  const std::string tag = sha256_hex(document);
  EXPECT_EQ(bytes_of(cache.find(tag, "br")), std::nullopt);
  const std::string expected = "br:" + std::string(500, 'a');
  EXPECT_EQ(bytes_of(cache.find_or_make(tag, "br", CompressionEffort::fast, returning(document))),
            expected);
  // The fast effort means level 5 for br; the best effort means 11, as a later test shows.
  EXPECT_EQ(counter.last_level.load(), 5);
  EXPECT_EQ(bytes_of(cache.find_or_make(tag, "br", CompressionEffort::fast, returning(document))),
            expected);
  EXPECT_EQ(bytes_of(cache.find(tag, "br")), expected);
  // The second request and the lookup after it were both answered from what the first request
  // made.
  EXPECT_EQ(counter.calls.load(), 1);
  // Another coding of the same content is another variant.
  EXPECT_EQ(bytes_of(cache.find(tag, "gzip")), std::nullopt);
  EXPECT_EQ(bytes_of(cache.find_or_make(tag, "gzip", CompressionEffort::fast, returning(document))),
            "gzip:" + std::string(500, 'a'));
  EXPECT_EQ(counter.calls.load(), 2);
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_EQ(variant_key(tag, "br"), tag + "-br");
}

TEST(VariantCache, ManyThreadsAskingAtOnceCompressOnce) {
  constexpr int thread_count = 8;
  std::atomic<int> calls{0};
  VariantCache* cache_pointer = nullptr;
  // The one making waits (bounded) until the others wait on it, so the
  // waiting path is the one taken.
  VariantCache cache(1 << 20,
                     [&](std::string_view bytes, std::string_view, int,
                         const std::atomic<bool>*) -> std::optional<std::string> {
                       ++calls;
                       // Seven of the eight threads should end up waiting. The loop gives them
                       // 5000 turns of at least a millisecond, so a cache that lets nobody wait
                       // fails the counts below instead of hanging. Asking for the number of
                       // waiters in here also means that the cache must not hold, while it
                       // compresses, a lock which that question needs.
                       for (int turn = 0;
                            turn < 5000 && cache_pointer->waiting() < thread_count - 1; ++turn) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }
                       return std::string(bytes.substr(0, 10));
                     });
  // The compressor needs the cache's address, which exists only after the cache is built with that
  // compressor. It is set before the first thread starts, so no call sees the null pointer.
  cache_pointer = &cache;
  const std::string document(4000, 'z');
  const std::string tag = sha256_hex(document);
  std::vector<std::optional<std::string>> results(thread_count);
  std::vector<std::thread> threads;
  for (int index = 0; index < thread_count; ++index) {
    threads.emplace_back([&, index] {
      // Each thread writes only its own element of a vector sized beforehand, so the results need
      // no lock.
      results[static_cast<std::size_t>(index)] =
          bytes_of(cache.find_or_make(tag, "zstd", CompressionEffort::fast, returning(document)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& result : results) EXPECT_EQ(result, std::string(10, 'z'));
  EXPECT_EQ(cache.waiting(), 0U);
}

TEST(VariantCache, DocumentChangedSinceItsTagIsNotKept) {
  CountingCompressor counter;
  VariantCache cache(1 << 20, counter.function());
  // The hash of the document as it once was; none of the reads below gives these bytes.
  const std::string tag = sha256_hex(std::string(1000, 'o'));
  const struct {
    std::string name;
    // The longer document begins with exactly the bytes that were hashed, so a check of the first
    // 1000 alone would let it through.
    VariantCache::ReadDocument read;
  } cases[] = {
      {"other bytes", returning(std::string(1000, 'n'))},
      {"the same bytes and one more", returning(std::string(1001, 'o'))},
      {"unreadable", [] { return std::optional<std::string>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes_of(cache.find_or_make(tag, "br", CompressionEffort::best, c.read)),
              std::nullopt);
    EXPECT_EQ(bytes_of(cache.find(tag, "br")), std::nullopt);
  }
  // The hash is compared before compressing, so no work is spent on a document that changed.
  EXPECT_EQ(counter.calls.load(), 0);
  EXPECT_EQ(cache.size(), 0U);
}

TEST(VariantCache, AVariantNoSmallerIsKeptEmpty) {
  std::atomic<int> calls{0};
  VariantCache cache(1 << 20,
                     [&](std::string_view bytes, std::string_view, int,
                         const std::atomic<bool>*) -> std::optional<std::string> {
                       ++calls;
                       // One byte more than the document, 301 for 300. The empty variant kept in
                       // its place records that compressing does not help, which spares the second
                       // request another try.
                       return std::string(bytes) + "!";
                     });
  const std::string document(300, 'q');
  const std::string tag = sha256_hex(document);
  EXPECT_EQ(bytes_of(cache.find_or_make(tag, "gzip", CompressionEffort::fast, returning(document))),
            "");
  EXPECT_EQ(bytes_of(cache.find(tag, "gzip")), "");
  EXPECT_EQ(bytes_of(cache.find_or_make(tag, "gzip", CompressionEffort::fast, returning(document))),
            "");
  EXPECT_EQ(calls.load(), 1);
  // A variant that saves nothing is not reported as made.
  EXPECT_EQ(cache.take_report(test::utc_time(2026, 1, 1, 0, 0, 0)), std::nullopt);
}

TEST(VariantCache, BytesStayWithinTheBoundLeastRecentlyUsedGoFirst) {
  constexpr std::uint64_t capacity = 20'000;
  VariantCache cache(capacity,
                     [](std::string_view bytes, std::string_view, int,
                        const std::atomic<bool>*) -> std::optional<std::string> {
                       return std::string(bytes.substr(0, 900));
                     });
  std::vector<std::string> tags;
  for (int index = 0; index < 100; ++index) {
    // The letters repeat after 50 documents, and the number at the end keeps the hashes apart:
    // documents 0 and 50 both start with 2000 times A, but end in 0 and 50.
    const std::string document =
        std::string(2000, static_cast<char>('A' + index % 50)) + std::to_string(index);
    tags.push_back(sha256_hex(document));
    ASSERT_TRUE(
        cache.find_or_make(tags.back(), "br", CompressionEffort::fast, returning(document)));
    // The first variant is used all along, so it stays.
    ASSERT_TRUE(cache.find(tags.front(), "br"));
    EXPECT_LE(cache.bytes(), capacity);
  }
  // A variant costs its key too: 64 + 3 bytes of key and 900 of content are 967, so at most 20 fit
  // in 20,000. The limits here are looser than that.
  EXPECT_GT(cache.size(), 10U);
  EXPECT_LT(cache.size(), 100U);
  EXPECT_TRUE(cache.find(tags.back(), "br"));
  // The second variant was not used again after it was made, so it was among the first to go.
  EXPECT_EQ(bytes_of(cache.find(tags[1], "br")), std::nullopt);
  // A smaller capacity forgets at once.
  cache.set_capacity(5000);
  EXPECT_LE(cache.bytes(), 5000U);
  EXPECT_GT(cache.size(), 0U);
  // A variant larger than the capacity is made and answered but not kept.
  cache.set_capacity(900);
  // The content alone would just fit in 900 bytes; with its key it needs 967.
  EXPECT_EQ(cache.size(), 0U);
  const std::string large(20'000, 'L');
  const std::string large_tag = sha256_hex(large);
  EXPECT_EQ(
      bytes_of(cache.find_or_make(large_tag, "br", CompressionEffort::fast, returning(large))),
      std::string(900, 'L'));
  EXPECT_EQ(bytes_of(cache.find(large_tag, "br")), std::nullopt);
  EXPECT_EQ(cache.bytes(), 0U);
}

TEST(VariantCache, QueuedVariantsAreMadeAtTheBestLevelFromTheFile) {
  test::TempDir dir;
  const std::string text(5000, 't');
  const std::string path = dir.write("page.html", text).string();
  const std::string changed_path = dir.write("changed.html", "new content").string();
  VariantCache cache(1 << 20);
  const std::string tag = sha256_hex(text);
  // A job is known by its tag and coding, so the same page can wait once for each coding.
  EXPECT_TRUE(cache.queue({path, tag, "br"}));
  EXPECT_FALSE(cache.queue({path, tag, "br"})) << "queued already";
  EXPECT_TRUE(cache.queue({path, tag, "zstd"}));
  // The file holds other content than the tag names, as when a page is edited while its job waits.
  EXPECT_TRUE(cache.queue({changed_path, sha256_hex("old content"), "gzip"}));
  EXPECT_TRUE(cache.queue({dir.path().string() + "/missing.html", tag, "gzip"}));
  EXPECT_EQ(cache.queued(), 4U);
  EXPECT_EQ(bytes_of(cache.find(tag, "br")), std::nullopt) << "nothing made before the queue runs";
  // Jobs that come to nothing count as run: two variants are made, while the changed and the
  // missing file are dropped without being kept.
  EXPECT_EQ(cache.run_queued(system_file_system(), 10), 4U);
  EXPECT_EQ(cache.queued(), 0U);
  for (const std::string_view coding : {brotli_name, zstd_name}) {
    SCOPED_TRACE(coding);
    const std::optional<std::string> variant = bytes_of(cache.find(tag, coding));
    ASSERT_TRUE(variant.has_value());
    EXPECT_EQ(*variant,
              compress_bytes(text, coding, compression_level(coding, CompressionEffort::best)));
    EXPECT_EQ(test::decode(*variant, coding), text);
  }
  EXPECT_EQ(bytes_of(cache.find(sha256_hex("old content"), "gzip")), std::nullopt);
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_FALSE(cache.queue({path, tag, "br"})) << "made already";
}

TEST(VariantCache, QueueIsBounded) {
  VariantCache cache(1 << 20);
  // Hashing the index gives every job a tag of its own; otherwise it would be refused as a
  // duplicate and not for want of room.
  for (std::size_t index = 0; index < compress_queue_entries; ++index) {
    ASSERT_TRUE(cache.queue({"/nowhere", sha256_hex(std::to_string(index)), "br"}));
  }
  EXPECT_FALSE(cache.queue({"/nowhere", sha256_hex("one more"), "br"}));
  EXPECT_EQ(cache.queued(), compress_queue_entries);
  EXPECT_EQ(cache.run_queued(system_file_system(), 3), 3U);
  // Three jobs left the queue, although their file does not exist, and made room. The job refused
  // before is taken now, so a refusal must not leave it marked as queued.
  EXPECT_TRUE(cache.queue({"/nowhere", sha256_hex("one more"), "br"}));
}

TEST(VariantCache, ReportsAtMostOnceAnIntervalWhenSomethingWasMade) {
  VariantCache cache(1 << 20,
                     [](std::string_view bytes, std::string_view, int,
                        const std::atomic<bool>*) -> std::optional<std::string> {
                       return std::string(bytes.substr(0, 100));
                     });
  const auto make = [&](const std::string& document) {
    cache.find_or_make(sha256_hex(document), "br", CompressionEffort::fast, returning(document));
  };
  const TimePoint start = test::utc_time(2026, 12, 14, 8, 0, 0);
  // An empty answer does not start the interval, since the next report is given at the very same
  // time.
  EXPECT_EQ(cache.take_report(start), std::nullopt) << "nothing made";
  make(std::string(1000, '1'));
  make(std::string(500, '2'));
  // Every variant is 100 bytes, so the savings are 900 and 400.
  EXPECT_EQ(cache.take_report(start), "Compression: 2 variants made, 1300 bytes saved");
  make(std::string(400, '3'));
  // A report held back keeps its counts: the 300 bytes saved here appear one second later, when
  // the full minute has passed.
  EXPECT_EQ(cache.take_report(start + std::chrono::seconds(59)), std::nullopt);
  EXPECT_EQ(cache.take_report(start + std::chrono::seconds(60)),
            "Compression: 1 variants made, 300 bytes saved");
  EXPECT_EQ(cache.take_report(start + std::chrono::seconds(200)), std::nullopt);
}

TEST(VariantCache, AFastVariantIsKeptUntilTheBestReplacesIt) {
  CountingCompressor counter;
  VariantCache cache(1 << 20, counter.function());
  test::TempDir dir;
  const std::string document(2000, 'f');
  const std::string path = dir.write("page.html", document).string();
  const std::string tag = sha256_hex(document);
  const std::string made = "br:" + std::string(1000, 'f');
  // The counting compressor gives the same bytes at both levels, so the flag and the level are
  // what tell the fast variant from the best.
  EXPECT_EQ(cache.find_or_make(tag, "br", CompressionEffort::fast, returning(document)),
            (KeptVariant{made, false}));
  EXPECT_EQ(counter.last_level.load(), 5);
  // A fast variant may still be improved: it is queued once.
  EXPECT_TRUE(cache.queue({path, tag, "br"}));
  EXPECT_FALSE(cache.queue({path, tag, "br"}));
  EXPECT_EQ(cache.run_queued(system_file_system(), 10), 1U);
  EXPECT_EQ(counter.last_level.load(), 11);
  EXPECT_EQ(cache.find(tag, "br"), (KeptVariant{made, true}));
  EXPECT_EQ(cache.size(), 1U);
  // Replacing must give back what the fast variant took: one key of 67 bytes and one content of
  // 1003, not two of each.
  EXPECT_EQ(cache.bytes(), variant_key(tag, "br").size() + made.size());
  // The best one is final: not queued, not made again for either effort.
  EXPECT_FALSE(cache.queue({path, tag, "br"}));
  EXPECT_TRUE(cache.find_or_make(tag, "br", CompressionEffort::best, returning(document)));
  EXPECT_EQ(counter.calls.load(), 2);
  EXPECT_EQ(variant_tag(tag, "br", true), tag + "-br");
  // The two may differ in their bytes, so each has its own tag and a copy of one is not taken for
  // the other.
  EXPECT_EQ(variant_tag(tag, "br", false), tag + "-br-fast");
}

TEST(VariantCache, BestVariantsAreKeptInTheDirectoryForTheNextStart) {
  test::TempDir dir;
  const std::string document(6000, 'd');
  const std::string tag = sha256_hex(document);
  const auto directory = [&] {
    // A new object at each call, so whatever it reads was left in the folder by another one.
    return std::make_shared<VariantDirectory>(dir.path().string(), 1 << 20);
  };
  CountingCompressor first_counter;
  {
    VariantCache first(1 << 20, first_counter.function());
    first.set_directory(directory());
    // A fast variant is not kept there: another server would give its
    // bytes the best variant's tag.
    first.find_or_make(tag, "gzip", CompressionEffort::fast, returning(document));
    EXPECT_FALSE(directory()->read(tag, "gzip"));
  }
  // The counting compressor's bytes do not decode; the real one's do.
  VariantCache first(1 << 20);
  first.set_directory(directory());
  const std::optional<KeptVariant> made =
      first.find_or_make(tag, "zstd", CompressionEffort::best, returning(document));
  ASSERT_TRUE(made && made->best);
  EXPECT_EQ(directory()->read(tag, "zstd"), made->bytes);

  // The next start, or another server: read, not made.
  CountingCompressor counter;
  VariantCache second(1 << 20, counter.function());
  second.set_directory(directory());
  EXPECT_FALSE(second.find(tag, "zstd")) << "memory holds nothing yet";
  // The fast effort is asked for, yet the best variant comes back with its flag set, because the
  // directory is tried before compressing.
  EXPECT_EQ(second.find_or_make(tag, "zstd", CompressionEffort::fast, returning(document)), made);
  // What came from the directory is now in memory as well.
  EXPECT_EQ(second.find(tag, "zstd"), made);
  EXPECT_EQ(counter.calls.load(), 0);
  EXPECT_EQ(second.take_report(test::utc_time(2026, 1, 1, 0, 0, 0)), std::nullopt)
      << "nothing was made here";
}

TEST(VariantCache, AVariantTheDirectoryRefusesIsStillServedWithOneWarning) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "variants").string();
  std::filesystem::create_directory(folder);
  VariantCache cache(1 << 20);
  cache.set_directory(std::make_shared<VariantDirectory>(folder, 1 << 20));
  std::vector<std::string> warnings;
  cache.on_warning([&](const std::string& line) { warnings.push_back(line); });
  // Removed only after the directory object was made from it, so that it is the later writing of a
  // variant that fails.
  std::filesystem::remove(folder);
  for (const char letter : {'a', 'b'}) {
    const std::string document(3000, letter);
    const std::optional<KeptVariant> made = cache.find_or_make(
        sha256_hex(document), "br", CompressionEffort::best, returning(document));
    ASSERT_TRUE(made);
    EXPECT_EQ(test::decode(made->bytes, "br"), document);
  }
  ASSERT_EQ(warnings.size(), 1U) << "once per interval";
  // Searching backwards from position 0 finds the text only at the very start. The name after the
  // folder is left open.
  EXPECT_EQ(warnings[0].rfind(
                "Compression: a variant is kept in memory only, cannot create " + folder + "/", 0),
            0U)
      << warnings[0];
}

}  // namespace
}  // namespace tolvar
