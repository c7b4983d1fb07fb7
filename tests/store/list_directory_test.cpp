// Reading a directory through the file-system seam: the real one, and the
// one a port's event loop uses, which must never read a directory itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "lib/file_descriptor.hpp"
#include "store/file_system.hpp"
#include "store/no_wait_file_system.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// What one entry showed: the kind of file and its size.
struct Seen {
  bool regular;
  bool directory;
  std::uint64_t size;
  bool operator==(const Seen&) const = default;
};

std::map<std::string, Seen> list(const FileSystem& files, const std::string& path, bool& read,
                                 int& error) {
  std::map<std::string, Seen> seen;
  read = files.list_directory(
      path,
      [&](const DirectoryEntry& entry) {
        EXPECT_FALSE(seen.contains(std::string(entry.name))) << entry.name;
        seen[std::string(entry.name)] = {entry.status.regular, entry.status.directory,
                                         entry.status.key.size};
      },
      error);
  return seen;
}

TEST(ListDirectory, EveryEntryWithItsStatusLinksFollowed) {
  const test::TempDir dir;
  dir.write("d/a.txt", "abc");
  dir.write("d/.hidden", "12");
  dir.write("d/sub/x", "x");
  const std::filesystem::path d = dir.path() / "d";
  std::filesystem::create_symlink("a.txt", d / "to-file");
  std::filesystem::create_symlink("sub", d / "to-dir");
  std::filesystem::create_symlink("nowhere", d / "dangling");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);

  struct stat sub {};
  ASSERT_EQ(::stat((d / "sub").c_str(), &sub), 0);
  const auto sub_size = static_cast<std::uint64_t>(sub.st_size);

  bool read = false;
  int error = 0;
  const std::map<std::string, Seen> seen = list(system_file_system(), d.string(), read, error);
  EXPECT_TRUE(read);
  // "." and ".." are never given, a dangling link has no status to give;
  // hidden names and fifos are given: leaving them out is the caller's rule.
  EXPECT_EQ(seen, (std::map<std::string, Seen>{
                      {"a.txt", {true, false, 3}},
                      {".hidden", {true, false, 2}},
                      {"sub", {false, true, sub_size}},
                      {"to-file", {true, false, 3}},
                      {"to-dir", {false, true, sub_size}},
                      {"fifo", {false, false, 0}},
                  }));
}

TEST(ListDirectory, WhatIsNoReadableDirectoryFailsWithItsError) {
  const test::TempDir dir;
  const std::string file = dir.write("file.txt", "x").string();
  const struct {
    std::string name;
    std::string path;
    int error;
  } cases[] = {
      {"missing", (dir.path() / "missing").string(), ENOENT},
      {"a regular file", file, ENOTDIR},
      {"a NUL in the path", dir.path().string() + std::string("\0x", 2), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool read = true;
    int error = 0;
    EXPECT_TRUE(list(system_file_system(), c.path, read, error).empty());
    EXPECT_FALSE(read);
    EXPECT_EQ(error, c.error);
  }
}

TEST(ListDirectory, TheEventLoopsFileSystemNeverReadsADirectory) {
  const test::TempDir dir;
  dir.write("a.txt", "abc");
  int error = 0;
  bool visited = false;
  EXPECT_THROW(no_wait_file_system().list_directory(
                   dir.path().string(), [&](const DirectoryEntry&) { visited = true; }, error),
               MustWait);
  EXPECT_FALSE(visited);
}

}  // namespace
}  // namespace tolvar
