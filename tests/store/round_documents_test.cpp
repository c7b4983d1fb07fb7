#include "store/round_documents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/limits.hpp"
#include "store/etag_cache.hpp"
#include "store/file_data.hpp"
#include "support/counting_file_system.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// A loop's thread: loads that may not wait, tags known, rounds begun by the
// test. Run on a thread of its own, since rounds stay begun on a thread.
class RoundTest : public testing::Test {
 protected:
  RoundTest() {
    files.set_changed(std::chrono::system_clock::now() - 24h);
    small = dir.write("small.html", "<p>small</p>");
    large = dir.write("large.bin", std::string(loop_body_bytes + 1, 'l'));
  }

  // Loads `path` as a loop's handler does, its tag read first.
  FileLoad load(const std::filesystem::path& path) {
    const DocumentSource waiting{files, etags, std::chrono::system_clock::now()};
    static_cast<void>(load_file_data(path.string(), waiting));
    const DocumentSource source{files, etags, std::chrono::system_clock::now(), nullptr, false};
    return load_file_data(path.string(), source);
  }

  // Runs `body` on a thread that begins rounds.
  template <class Body>
  void on_a_loop(Body body) {
    std::thread loop([&] {
      begin_document_round();
      body();
    });
    loop.join();
  }

  test::TempDir dir;
  test::CountingFileSystem files;
  EtagCache etags{16};
  std::filesystem::path small;
  std::filesystem::path large;
};

TEST_F(RoundTest, RequestsOfARoundShareOneReadingOfASmallDocument) {
  on_a_loop([&] {
    const FileLoad first = load(small);
    ASSERT_TRUE(first.data);
    EXPECT_EQ(test::body_text(first.data->content), "<p>small</p>");
    files.reset_counts();
    const FileLoad second = load(small);
    ASSERT_TRUE(second.data);
    EXPECT_EQ(test::body_text(second.data->content), "<p>small</p>");
    EXPECT_EQ(second.data->hash, first.data->hash);
    EXPECT_EQ(second.data->modified, first.data->modified);
    // The tag's own load (which may wait) opens it; the round's does not.
    EXPECT_EQ(files.opens(), 1);

    // A new round reads it again.
    begin_document_round();
    files.reset_counts();
    ASSERT_TRUE(load(small).data);
    EXPECT_EQ(files.opens(), 2);
  });
}

TEST_F(RoundTest, LargeDocumentsAndOtherThreadsKeepNothing) {
  on_a_loop([&] {
    const FileLoad first = load(large);
    ASSERT_TRUE(first.data);
    EXPECT_TRUE(std::holds_alternative<FileSlice>(first.data->content));
    EXPECT_EQ(round_document(large.string()), nullptr);
  });
  // A worker's thread never began a round.
  EXPECT_FALSE(keeps_round_documents());
  const DocumentSource source{files, etags, std::chrono::system_clock::now(), nullptr, false};
  const DocumentSource waiting{files, etags, std::chrono::system_clock::now()};
  static_cast<void>(load_file_data(small.string(), waiting));
  const FileLoad plain = load_file_data(small.string(), source);
  ASSERT_TRUE(plain.data);
  EXPECT_TRUE(std::holds_alternative<FileSlice>(plain.data->content));
  EXPECT_EQ(round_document(small.string()), nullptr);
}

}  // namespace
}  // namespace tolvar
