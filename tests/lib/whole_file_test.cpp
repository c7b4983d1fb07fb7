/*
 * Checks reading a whole file into memory: the content on success, or else which step failed and
 * with what errno. The test lays out files and a folder in a temporary directory, then reads each
 * path of a table and compares all three result fields.
 */
#include "lib/whole_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::string_literals;

TEST(WholeFile, ReadsEveryByteOrNamesTheFailedStep) {
  const test::TempDir dir;
  // Larger than one read buffer, so the read loop runs more than once.
  const std::string large(200'000, 'x');
  // The s suffix keeps the bytes after the NUL, six in all.
  const std::string binary = "a\0b\r\n\xff"s;
  dir.write("large.txt", large);
  dir.write("binary.bin", binary);
  dir.write("empty.txt", "");
  std::filesystem::create_directory(dir.path() / "folder");

  struct Case {
    std::string name;
    std::string relative;
    WholeFile::Failure failure;
    int error;
    std::string content;
  };
  // A directory is told by its own failure value with error 0, so error alone does not show
  // success. The path below empty.txt gives ENOTDIR because a plain file stands where a directory
  // is needed.
  const std::vector<Case> cases = {
      {"several buffers", "large.txt", WholeFile::Failure::none, 0, large},
      {"bytes kept as they are", "binary.bin", WholeFile::Failure::none, 0, binary},
      {"empty file", "empty.txt", WholeFile::Failure::none, 0, ""},
      {"missing file", "missing.txt", WholeFile::Failure::open, ENOENT, ""},
      {"below a file", "empty.txt/x", WholeFile::Failure::open, ENOTDIR, ""},
      {"directory", "folder", WholeFile::Failure::directory, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WholeFile file = read_whole_file((dir.path() / c.relative).string());
    EXPECT_EQ(file.failure, c.failure);
    EXPECT_EQ(file.error, c.error);
    EXPECT_EQ(file.content, c.content);
  }
}

}  // namespace
}  // namespace tolvar
