// Variants kept as files in compress_dir: trusted only when they decode to
// the tag of their name, bounded by bytes, shared by servers and restarts.
#include "store/variant_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/compression.hpp"
#include "lib/limits.hpp"
#include "lib/sha256.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

namespace fs = std::filesystem;

// The seed and line number go into the text, so the same arguments give the same bytes, and other
// seeds give other documents at the sizes used here. The loop overshoots by up to one line and the
// resize cuts that off, so the text may end inside a tag.
std::string text_of(int seed, std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "<p>paragraph " + std::to_string(seed) + "." + std::to_string(line) + "</p>\n";
  }
  text.resize(size);
  return text;
}

// The coding must be one that compress_bytes can encode, as its result is dereferenced without a
// check.
std::string best(std::string_view document, std::string_view coding) {
  return *compress_bytes(document, coding, compression_level(coding, CompressionEffort::best));
}

TEST(VariantDirectory, AnotherServerReadsWhatOneWrote) {
  test::TempDir dir;
  VariantDirectory first(dir.path().string(), 1 << 20);
  // The trailing slash spells the same folder differently, yet both objects must arrive at the
  // same file names.
  VariantDirectory second(dir.path().string() + "/", 1 << 20);
  const std::string document = text_of(1, 5000);
  const std::string tag = sha256_hex(document);
  for (const std::string_view coding : {brotli_name, gzip_name, zstd_name}) {
    SCOPED_TRACE(coding);
    // The second object misses first and must hit after the first one's write, so a miss may not
    // be remembered.
    EXPECT_EQ(second.read(tag, coding), std::nullopt);
    const std::string variant = best(document, coding);
    std::string failure;
    ASSERT_TRUE(first.write(tag, coding, variant, failure)) << failure;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / (tag + "-" + std::string(coding))));
    EXPECT_EQ(second.read(tag, coding), variant);
  }
  // Nothing but the variants is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(VariantDirectory, AFileIsTrustedOnlyWhenItDecodesToItsTag) {
  test::TempDir dir;
  const std::string document = text_of(2, 4000);
  const std::string tag = sha256_hex(document);
  const std::string variant = best(document, "br");
  const fs::path file = dir.path() / (tag + "-br");
  // Each content goes under the same good name, so only the bytes can cause the refusal. The other
  // document's variant is a valid stream that decodes to the wrong hash, and the one with trailing
  // bytes starts with the complete right stream, which catches a reader that stops at the stream's
  // end.
  const struct {
    std::string name;
    std::string content;
  } cases[] = {
      {"cut short", variant.substr(0, variant.size() / 2)},
      {"another document's variant", best(text_of(3, 4000), "br")},
      {"the document itself", document},
      {"the variant and more", variant + "trailing"},
      {"another coding's bytes", best(document, "gzip")},
      {"empty", ""},
  };
  VariantDirectory directory(dir.path().string(), 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(file.filename().string(), c.content);
    EXPECT_EQ(directory.read(tag, "br"), std::nullopt);
  }
  // The same object that refused the bad contents must take the good one, so a refusal may not
  // stick to the name.
  dir.write(file.filename().string(), variant);
  EXPECT_EQ(directory.read(tag, "br"), variant);

  // Names are made only from a tag and a known coding.
  dir.write(tag + "-deflate", variant);
  // The file exists under exactly this name, so a miss shows that the coding itself is refused.
  EXPECT_EQ(directory.read(tag, "deflate"), std::nullopt);
  // Three characters replace three of the tag, which keeps its length, so a check of the length
  // alone would let this name pass.
  EXPECT_EQ(directory.read("../" + tag.substr(3), "br"), std::nullopt);
  std::string failure;
  EXPECT_FALSE(directory.write("../escape", "br", variant, failure));
  // Used as it stands, the tag would have put the file here, one level above the folder.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape-br"));

  // A link is not followed, even to a good file.
  fs::remove(file);
  // The target holds the good variant, so only being a link can explain the miss.
  const fs::path elsewhere = dir.write("elsewhere", variant);
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(directory.read(tag, "br"), std::nullopt);
}

TEST(VariantDirectory, TheLeastRecentlyUsedFilesGoBeyondTheSize) {
  test::TempDir dir;
  std::vector<std::string> tags;
  std::vector<std::string> variants;
  for (int index = 0; index < 10; ++index) {
    const std::string document = text_of(100 + index, 20'000);
    tags.push_back(sha256_hex(document));
    variants.push_back(best(document, "gzip"));
  }
  // The largest variant sets the unit. If it were 1000 bytes the bound would be 5500: five files
  // of that size fit and a sixth does not.
  std::uint64_t each = 0;
  for (const std::string& variant : variants) each = std::max<std::uint64_t>(each, variant.size());
  // Room for about five.
  VariantDirectory directory(dir.path().string(), each * 5 + each / 2);
  std::string failure;
  for (std::size_t index = 0; index < tags.size(); ++index) {
    ASSERT_TRUE(directory.write(tags[index], "gzip", variants[index], failure)) << failure;
    // Older by index, a second apart, so the order does not rest on the clock's tick.
    test::set_mtime(dir.path() / (tags[index] + "-gzip"),
                    1'700'000'000 + static_cast<std::int64_t>(index));
    // Three files are within the bound, so the first one is still there to be read. Its backdated
    // time was set before this read, so it cannot undo the mark of use.
    if (index == 2) {
      // Read now: it is the most recently used from here on.
      ASSERT_EQ(directory.read(tags[0], "gzip"), variants[0]);
    }
  }
  directory.trim(system_now());
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) total += entry.file_size();
  EXPECT_LE(total, each * 5 + each / 2);
  // The directory's own count must still match the disk after files were removed.
  EXPECT_EQ(total, directory.counted_bytes());
  // By the times set above this file is the oldest, so only the read in the loop can have kept it,
  // while the next oldest, which was not read, goes.
  EXPECT_TRUE(directory.read(tags[0], "gzip")) << "read recently";
  EXPECT_TRUE(directory.read(tags[9], "gzip")) << "written last";
  EXPECT_FALSE(directory.read(tags[1], "gzip")) << "the oldest not read";
}

TEST(VariantDirectory, TemporaryFilesLeftBehindAreRemovedOthersAreNot) {
  test::TempDir dir;
  const std::string tag = sha256_hex("x");
  // A temporary name is the variant's file name followed by ".tmp." and a number.
  const fs::path stale = dir.write(tag + "-br.tmp.4242", "half a variant");
  const fs::path fresh = dir.write(tag + "-zstd.tmp.4343", "being written");
  const fs::path other = dir.write("notes.txt", "the operator's");
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  test::set_mtime(stale, now_seconds - 2 * 3600);
  // The notes are as old as the stale file, so age alone must not decide: the name has to match
  // too. The fresh file has the right name but keeps its current time.
  test::set_mtime(other, now_seconds - 2 * 3600);
  VariantDirectory directory(dir.path().string(), 1 << 20);
  directory.trim(system_now());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
}

TEST(VariantDirectory, AFolderThatCannotBeWrittenCostsTheFileOnly) {
  test::TempDir dir;
  const fs::path gone = dir.path() / "gone";
  fs::create_directory(gone);
  VariantDirectory directory(gone.string(), 1 << 20);
  // The folder is removed after the object was made, so it is the write that meets the missing
  // folder.
  fs::remove(gone);
  const std::string document = text_of(4, 3000);
  std::string failure;
  EXPECT_FALSE(directory.write(sha256_hex(document), "br", best(document, "br"), failure));
  EXPECT_NE(failure.find(gone.string()), std::string::npos) << failure;
  EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;

  // The check gives an errno value: one for a missing path, another for a path that is a regular
  // file, and 0 for a usable folder.
  EXPECT_EQ(variant_directory_fault(gone.string()), ENOENT);
  EXPECT_EQ(variant_directory_fault(dir.write("file", "x").string()), ENOTDIR);
  EXPECT_EQ(variant_directory_fault(dir.path().string()), 0);
}

}  // namespace
}  // namespace tolvar
