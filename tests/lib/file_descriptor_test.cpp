/*
 * Checks that opening for appending creates a missing file, keeps what an existing one holds, and
 * reports a failure through errno.
 */
#include "lib/file_descriptor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

TEST(OpenForAppending, CreatesMissingFilesAndAppends) {
  const test::TempDir dir;
  const std::string path = (dir.path() / "access.log").string();
  for (const std::string_view line : {"one\n", "two\n"}) {
    // Opened anew on each pass, so the second open meets a file that already holds "one" and must
    // not truncate it.
    const FileDescriptor file = open_for_appending(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  EXPECT_EQ(test::read_file(path), "one\ntwo\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Never more than rw-r--r-- (the umask may take some away).
  EXPECT_EQ(status.st_mode & 0777 & ~0644u, 0u);
}

TEST(OpenForAppending, AMissingDirectoryFailsWithItsErrno) {
  const test::TempDir dir;
  // Cleared so that an ENOENT left by an earlier call cannot pass for this one's.
  errno = 0;
  EXPECT_FALSE(open_for_appending((dir.path() / "missing" / "access.log").string()));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tolvar
