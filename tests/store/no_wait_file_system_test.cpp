#include "store/no_wait_file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "support/page_cache.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// The status of the file as the ordinary file system reports it.
FileStatus system_status(const std::string& path) {
  FileStatus status;
  int error = 0;
  EXPECT_TRUE(system_file_system().status_of(path, status, error)) << path;
  return status;
}

class NoWaitFileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!no_wait_file_system_works()) GTEST_SKIP() << "openat2 with RESOLVE_CACHED is missing";
  }

  std::string path(const std::string& relative) const { return (dir.path() / relative).string(); }

  const FileSystem& files = no_wait_file_system();
  test::TempDir dir;
};

TEST_F(NoWaitFileSystemTest, AFileInTheCachesIsOpenedStatedAndRead) {
  const std::string bytes = test::patterned_bytes(10000);
  const std::string file_path = dir.write("doc.bin", bytes).string();
  ASSERT_EQ(test::read_file(file_path), bytes);

  int error = 0;
  const FileDescriptor file = files.open(file_path, error);
  ASSERT_TRUE(file) << std::strerror(error);
  FileStatus status;
  ASSERT_TRUE(files.status(file.get(), status, error));
  EXPECT_TRUE(status.regular);
  EXPECT_EQ(status.key, system_status(file_path).key);
  // Never blocking, as the ordinary file system's descriptors.
  EXPECT_NE(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, 0);

  const struct {
    std::string name;
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  } reads[] = {
      {"the whole file", 0, bytes.size(), bytes},
      {"from inside a page", 4099, 3000, bytes.substr(4099, 3000)},
      {"past the end: what there is", 9000, 4096, bytes.substr(9000)},
      {"at the end: nothing", bytes.size(), 16, ""},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    std::string buffer(r.want, '\0');
    int read_error = 0;
    const long count = files.read_at(file.get(), buffer, r.offset, read_error);
    ASSERT_GE(count, 0) << std::strerror(read_error);
    buffer.resize(static_cast<std::size_t>(count));
    EXPECT_EQ(buffer, r.got);
  }
}

// Paths the server has looked up before answer as they would from the
// ordinary file system: a missing file is an error, not a wait. A lookup the
// kernel gives up in its cached walk may wait instead, but never gives
// another answer.
TEST_F(NoWaitFileSystemTest, LookedUpPathsAnswerAsTheOrdinaryFileSystem) {
  const std::string file_path = dir.write("docs/page.html", "page").string();
  std::filesystem::create_symlink(file_path, path("link.html"));
  std::filesystem::create_symlink(path("gone.html"), path("dangling.html"));
  const struct {
    std::string name;
    std::string path;
    int error;  // of open and status_of; 0: both succeed
    bool directory;
    bool may_wait;
  } cases[] = {
      {"a regular file", file_path, 0, false, false},
      {"a link to it", path("link.html"), 0, false, false},
      {"a directory", path("docs"), 0, true, false},
      {"a missing file", path("docs/missing.html"), ENOENT, false, false},
      {"in a missing directory", path("nowhere/page.html"), ENOENT, false, false},
      {"a link to nothing", path("dangling.html"), ENOENT, false, false},
      // The cached walk leaves the error to the walk that may wait.
      {"a file taken for a directory", file_path + "/x", ENOTDIR, false, true},
      // The call would open the file before the NUL.
      {"a NUL inside", file_path + std::string(1, '\0') + "x", ENOENT, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup that puts the name (or its absence) in the kernel's cache.
    struct stat ignored {};
    ::stat(c.path.c_str(), &ignored);

    int error = 0;
    FileStatus status;
    bool stated = false;
    try {
      const FileDescriptor file = files.open(c.path, error);
      EXPECT_EQ(file.valid(), c.error == 0);
      if (c.error != 0) {
        EXPECT_EQ(error, c.error);
      }
      error = 0;
      stated = files.status_of(c.path, status, error);
    } catch (const MustWait&) {
      EXPECT_TRUE(c.may_wait) << "MustWait for a path looked up before";
      continue;
    }
    EXPECT_EQ(stated, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(status.directory, c.directory);
    EXPECT_EQ(status.regular, !c.directory);
    // Links are followed: the status is the target's.
    EXPECT_EQ(status.key, system_status(c.path).key);
  }
}

// A lookup the kernel cannot finish from its caches is a wait, never an
// answer about the file: an error here would turn an existing document into
// a 404. A magic link of /proc is resolved only outside the cached walk.
TEST_F(NoWaitFileSystemTest, ALookupOutsideTheCachesMustWait) {
  const std::string file_path = dir.write("doc.txt", "doc").string();
  const FileDescriptor opened(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  const std::string magic = "/proc/self/fd/" + std::to_string(opened.get());
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const FileDescriptor probe(
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, magic.c_str(), &how, sizeof(how))));
  if (probe || errno != EAGAIN) GTEST_SKIP() << "this kernel resolves the link from its caches";

  int error = 0;
  EXPECT_THROW(files.open(magic, error), MustWait);
  FileStatus status;
  EXPECT_THROW(files.status_of(magic, status, error), MustWait);
}

TEST_F(NoWaitFileSystemTest, PagesNotInThePageCacheMustWait) {
  const std::string bytes = test::patterned_bytes(384 * 1024);
  const std::string file_path = dir.write("cold.bin", bytes).string();
  int error = 0;
  const FileDescriptor file = files.open(file_path, error);
  ASSERT_TRUE(file);
  if (!test::evict_pages(file_path)) GTEST_SKIP() << "the file system keeps the pages";

  std::string buffer(4096, '\0');
  EXPECT_THROW(files.read_at(file.get(), buffer, 0, error), MustWait);
  EXPECT_THROW(files.read_at(file.get(), buffer, 200 * 1024, error), MustWait);

  // Once read by a thread that may wait, the same pages come at once.
  ASSERT_EQ(test::read_file(file_path), bytes);
  const long count = files.read_at(file.get(), buffer, 200 * 1024, error);
  ASSERT_EQ(count, 4096);
  EXPECT_EQ(buffer, bytes.substr(200 * 1024, 4096));
}

// A FIFO without a writer would hold a blocking open until one came. If the
// open does block, a writer comes after a while so the test ends, and fails.
TEST_F(NoWaitFileSystemTest, OpeningAFifoDoesNotBlock) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct stat ignored {};
  ::stat(fifo.c_str(), &ignored);

  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  bool rescued = false;
  std::thread rescuer([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, 30s, [&] { return opened; })) return;
    rescued = true;
    lock.unlock();
    const FileDescriptor writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  });

  int error = 0;
  const FileDescriptor file = files.open(fifo, error);
  {
    const std::lock_guard lock(mutex);
    opened = true;
  }
  changed.notify_all();
  rescuer.join();
  EXPECT_FALSE(rescued);
  ASSERT_TRUE(file) << std::strerror(error);
  FileStatus status;
  ASSERT_TRUE(files.status(file.get(), status, error));
  EXPECT_FALSE(status.regular);
}

}  // namespace
}  // namespace tolvar
