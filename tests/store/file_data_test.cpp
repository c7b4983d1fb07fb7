/*
 * Covers loading a file into its content, times and hash. The first tests call get_file_data on
 * real files in a temporary folder and compare the record, or expect none. The later ones call
 * load_file_data with a file system that counts opens and reads, a tag cache and a chosen time.
 * That lets them tell whether a tag was remembered or computed, change a file in the middle of a
 * reading, and provoke chosen errors.
 */
#include "store/file_data.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "http/http_date.hpp"
#include "lib/limits.hpp"
#include "support/counting_file_system.hpp"
#include "support/server_fixture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::set_mtime;
using test::utc_time;

constexpr std::string_view empty_hash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view abc_hash =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Meant for whole seconds, which is what the callers pass. The cast cuts towards zero, so a
// quarter second before 1970 would give 0, not -1.
std::int64_t epoch_seconds(TimePoint time) {
  return duration_cast<seconds>(time.time_since_epoch()).count();
}

class FileDataTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so files written by one test are not seen through
  // another's folder.
  test::TempDir dir;
};

TEST_F(FileDataTest, LoadsBytesTimeAndHash) {
  const auto file = dir.write("index.html", "abc");
  // Three quarters of a second past ten: modified keeps the fraction, while modified_truncated and
  // the HTTP date must show 10:00:00, not round up to 10:00:01.
  set_mtime(file, epoch_seconds(utc_time(2026, 12, 13, 10, 0, 0)), 750'000'000);

  const auto data = get_file_data(file.string());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(test::body_text(data->content), "abc");
  EXPECT_EQ(data->modified, utc_time(2026, 12, 13, 10, 0, 0, 750'000'000));
  EXPECT_EQ(data->modified_truncated, floor<seconds>(utc_time(2026, 12, 13, 10, 0, 0)));
  EXPECT_EQ(data->hash, abc_hash);
  EXPECT_EQ(format_http_date(data->modified), "Sun, 13 Dec 2026 10:00:00 GMT");
}

TEST_F(FileDataTest, EmptyFile) {
  const auto file = dir.write("empty.txt", "");
  const auto data = get_file_data(file.string());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(test::body_text(data->content), "");
  EXPECT_EQ(data->hash, empty_hash);
}

TEST_F(FileDataTest, KeepsEveryByte) {
  std::string bytes;
  // Makes 786,449 bytes. As 7 is odd, i * 7 % 256 runs through all 256 byte values, zero and line
  // breaks included, before it repeats. The 17 extra bytes keep the length off a multiple of 256
  // KiB.
  for (int i = 0; i < 3 * 256 * 1024 + 17; ++i) bytes += static_cast<char>(i * 7 % 256);
  const auto file = dir.write("blob.bin", bytes);
  const auto data = get_file_data(file.string());
  ASSERT_TRUE(data.has_value());
  const std::string content = test::body_text(data->content);
  EXPECT_EQ(content.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, each of over 700
  // KB.
  EXPECT_TRUE(content == bytes);
}

TEST_F(FileDataTest, EqualBytesGiveEqualHashes) {
  const auto first = dir.write("a.txt", "abc");
  const auto second = dir.write("sub/b.html", "abc");
  // Name, folder and time all differ, so equal hashes can only come from the equal bytes.
  set_mtime(first, 1'000'000'000);
  set_mtime(second, 2'000'000'000);
  const auto a = get_file_data(first.string());
  const auto b = get_file_data(second.string());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->hash, abc_hash);
  EXPECT_EQ(b->hash, abc_hash);
  EXPECT_NE(a->modified, b->modified);
}

// The file's time is a count of seconds, negative before 1970, plus nanoseconds that still count
// forwards: -1 s and 750,000,000 ns is a quarter second before the epoch, 23:59:59.75. Rounding
// down gives 23:59:59, where cutting towards zero would give midnight of 1 January 1970.
TEST_F(FileDataTest, TimesBefore1970CountBackwards) {
  struct Case {
    std::string name;
    std::int64_t seconds;
    long nanos;
    TimePoint modified;
    TimePoint truncated;
    std::string date;
  };
  const std::vector<Case> cases = {
      {"quarter_second_before_epoch", -1, 750'000'000,
       utc_time(1969, 12, 31, 23, 59, 59, 750'000'000), utc_time(1969, 12, 31, 23, 59, 59),
       "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"moon_landing", epoch_seconds(utc_time(1969, 7, 20, 20, 17, 40)), 500'000'000,
       utc_time(1969, 7, 20, 20, 17, 40, 500'000'000), utc_time(1969, 7, 20, 20, 17, 40),
       "Sun, 20 Jul 1969 20:17:40 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.write(c.name + ".txt", "old");
    set_mtime(file, c.seconds, c.nanos);
    const auto data = get_file_data(file.string());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->modified, c.modified);
    EXPECT_EQ(data->modified_truncated, floor<seconds>(c.truncated));
    EXPECT_EQ(format_http_date(data->modified), c.date);
  }
}

TEST_F(FileDataTest, FollowsSymbolicLinks) {
  const auto target = dir.write("real.txt", "abc");
  // The time is set on the target before the link is made. The link's own time is that of its
  // creation, so the check on modified shows whose time was taken.
  set_mtime(target, 1'500'000'000, 125'000'000);
  const auto link = dir.path() / "link.txt";
  std::filesystem::create_symlink(target, link);
  const auto data = get_file_data(link.string());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(test::body_text(data->content), "abc");
  EXPECT_EQ(data->modified, TimePoint{seconds{1'500'000'000} + milliseconds{125}});
}

TEST_F(FileDataTest, FailsWithoutARecord) {
  dir.write("docs/a.html", "abc");
  std::filesystem::create_symlink(dir.path() / "missing.txt", dir.path() / "dangling.txt");
  const std::string base = dir.path().string();
  struct Case {
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"missing", base + "/nothing.html"},
      {"directory", base + "/docs"},
      {"directory_with_slash", base + "/docs/"},
      {"file_used_as_directory", base + "/docs/a.html/"},
      {"dangling_link", base + "/dangling.txt"},
      // Cut at the NUL, the path would name docs/a.html, which exists.
      {"nul_in_path", base + "/docs/a.html" + std::string(1, '\0') + ".secret"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No record is the expected answer in each case; an exception would fail the test as well.
    EXPECT_EQ(get_file_data(c.path), std::nullopt);
  }
}

// Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does here,
// so a plain blocking open would hang the test.
TEST_F(FileDataTest, FifoFailsWithoutBlocking) {
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(get_file_data(fifo.string()), std::nullopt);
}

// Root reads any file whatever its permissions, so when the suite runs as
// root the reads are made by a child that has become the unprivileged user
// nobody. A readable file beside the unreadable one shows that the refusal
// comes from the file's permissions, not from a folder nobody cannot enter.
TEST_F(FileDataTest, UnreadableFileFails) {
  const auto secret = dir.write("secret.html", "abc");
  const auto readable = dir.write("readable.html", "abc");
  using std::filesystem::perms;
  std::filesystem::permissions(secret, perms::none);
  std::filesystem::permissions(readable,
                               perms::owner_read | perms::group_read | perms::others_read);
  // For an ordinary user the permissions bind the test process itself, owner or not, so no child
  // is needed.
  if (geteuid() != 0) {
    EXPECT_EQ(get_file_data(secret.string()), std::nullopt);
    EXPECT_NE(get_file_data(readable.string()), std::nullopt);
    return;
  }
  // The other user needs execute permission on the folder to reach a file in it by name; listing
  // the folder stays closed.
  std::filesystem::permissions(dir.path(),
                               perms::owner_all | perms::group_exec | perms::others_exec);
  // Looked up before the fork, so the child only has to use the numbers. The fallback serves
  // systems without a user of that name.
  const passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;

  // The child's exit statuses, its only way to report back: a failed expectation in the child
  // would not reach the parent's test result.
  enum Outcome {
    refused_as_expected = 0,
    could_not_drop = 10,
    readable_refused = 11,
    secret_read = 12
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0) << "fork failed";
  if (child == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. _exit ends the child without running exit handlers, flushing copied output buffers
    // or destroying the fixture, all of which belong to the parent.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(could_not_drop);
    // Tried first, because a refusal of the unreadable file proves nothing if this one cannot be
    // read either.
    if (!get_file_data(readable.string())) _exit(readable_refused);
    _exit(get_file_data(secret.string()) ? secret_read : refused_as_expected);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to look at in the switch.
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged reader did not exit normally";
  switch (WEXITSTATUS(status)) {
    case refused_as_expected:
      break;
    // Where the environment cannot show it (a user namespace without that
    // uid, a temporary folder below one only root may enter), say so.
    case could_not_drop:
      GTEST_SKIP() << "could not become uid " << uid << " to read as an unprivileged user";
      break;
    case readable_refused:
      GTEST_SKIP() << "uid " << uid << " cannot reach " << dir.path() << " at all";
      break;
    case secret_read:
      FAIL() << "a file without read permission was read";
      break;
    default:
      FAIL() << "unexpected exit status " << WEXITSTATUS(status);
  }
}

// Loading through an injected file system and clock, with a cache of the
// test's own.
class DocumentLoadTest : public FileDataTest {
 protected:
  // Lends the fixture's file system and cache to one load, so that calls within a test share their
  // counts and tags, while each call brings its own time.
  FileLoad load(const std::filesystem::path& file, TimePoint now) {
    return load_file_data(file.string(), DocumentSource{files, etags, now});
  }

  test::CountingFileSystem files;
  EtagCache etags{16};
};

// The key of a file is held fixed (its change time set) while the time of the
// request moves: only a change time at least a second in the past lets the
// tag be remembered.
TEST_F(DocumentLoadTest, ARecentlyChangedFileIsHashedUntilItSettles) {
  const auto file = dir.write("page.html", "abc");
  const TimePoint changed = utc_time(2026, 12, 13, 10, 0, 0);
  // A program cannot set a file's real change time to a value of its choice, so the counting file
  // system reports this one instead.
  files.set_changed(changed);
  const struct {
    std::string name;
    TimePoint now;
    bool remembered;
  } cases[] = {
      {"changed a minute ago", changed + 60s, true},
      {"changed exactly one second ago", changed + 1s, true},
      {"changed half a second ago", changed + 500ms, false},
      {"changed just now", changed, false},
      {"changed in the future", changed - 10s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cache for each case: the key is the same throughout, so a tag remembered in the first case
    // would otherwise answer the later ones.
    EtagCache fresh(16);
    for (int request = 0; request < 2; ++request) {
      // Clears the counts so that those checked below belong to this request alone.
      files.reset_counts();
      const FileLoad loaded = load_file_data(file.string(), DocumentSource{files, fresh, c.now});
      ASSERT_TRUE(loaded.data.has_value());
      EXPECT_EQ(loaded.data->hash, abc_hash);
      const bool read = files.reads() > 0;
      // The first request finds an empty cache and must read. The second reads only if the tag was
      // not remembered: a minute after the change it does not, half a second after it does.
      EXPECT_EQ(read, request == 0 || !c.remembered) << "request " << request;
      // A remembered tag saves the reading, not the opening.
      EXPECT_EQ(files.opens(), 1);
    }
  }
}

TEST_F(DocumentLoadTest, AFileIsHashedInChunksOfBoundedSize) {
  // Two full chunks and five bytes over take three reads, with no further read just to find the
  // end.
  const std::string content(2 * hash_chunk_bytes + 5, 'z');
  const auto file = dir.write("big.bin", content);
  files.set_changed(utc_time(2026, 12, 13, 10, 0, 0));
  const FileLoad loaded = load(file, utc_time(2026, 12, 14, 0, 0, 0));
  ASSERT_TRUE(loaded.data.has_value());
  EXPECT_EQ(loaded.data->hash, test::sha256_hex(content));
  EXPECT_EQ(files.reads(), 3);
  EXPECT_EQ(body_size(loaded.data->content), content.size());
}

// A file written in place while it is hashed gets the tag of the bytes it
// holds once it stops changing, not of a mixture of two versions.
TEST_F(DocumentLoadTest, AFileChangedWhileHashedIsHashedAgain) {
  // Both versions have the same length, so the size cannot give the change away. Ten bytes more
  // than a chunk make each full reading take two reads.
  const std::string before(hash_chunk_bytes + 10, 'a');
  const std::string after(hash_chunk_bytes + 10, 'b');
  const auto file = dir.write("moving.html", before);
  int reads = 0;
  // The hook runs on each read but acts only on the second, so the repeated reading finds a file
  // that stays still.
  files.on_read([&] {
    // Between the first and the second chunk of the first reading.
    if (++reads != 2) return;
    dir.write("moving.html", after);
    // A time of its own makes the change visible even if both writes fall within one tick of the
    // file system's clock.
    set_mtime(file, 1'800'000'000);
  });
  const FileLoad loaded = load(file, utc_time(2026, 12, 14, 0, 0, 0));
  ASSERT_TRUE(loaded.data.has_value());
  EXPECT_EQ(loaded.data->hash, test::sha256_hex(after));
  // Two reads for the reading that was disturbed and two for the one that replaced it.
  EXPECT_EQ(files.reads(), 4);
  EXPECT_TRUE(test::body_text(loaded.data->content) == after);
}

TEST_F(DocumentLoadTest, AFileReplacedByRenameIsServedWholeFromTheVersionOpened) {
  const auto file = dir.write("site.html", "version one");
  const FileLoad loaded = load(file, utc_time(2026, 12, 14, 0, 0, 0));
  ASSERT_TRUE(loaded.data.has_value());
  const auto replacement = dir.write("site.html.new", "version two, longer");
  std::filesystem::rename(replacement, file);
  // Read only after the rename: the name now leads to the new file, but the content must still
  // come from the one opened before.
  EXPECT_EQ(test::body_text(loaded.data->content), "version one");
  EXPECT_EQ(loaded.data->hash, test::sha256_hex("version one"));
  // The same cache is used again. The new file has another size, 19 bytes instead of 11, so its
  // key differs and the old tag is not handed out.
  const FileLoad next = load(file, utc_time(2026, 12, 14, 0, 0, 0));
  ASSERT_TRUE(next.data.has_value());
  EXPECT_EQ(next.data->hash, test::sha256_hex("version two, longer"));
}

TEST_F(DocumentLoadTest, FailuresNameTheirError) {
  const auto file = dir.write("page.html", "abc");
  // Writing a file inside it creates the folder for the last case. A directory can be opened for
  // reading on POSIX systems, so a successful open alone does not make a document.
  dir.write("folder/x", "");
  const struct {
    std::string name;
    std::string path;
    // The error that opening is made to fail with; 0 leaves the real file system to answer.
    int injected;
    int expected;
  } cases[] = {
      {"out of descriptors", file.string(), EMFILE, EMFILE},
      {"file table full", file.string(), ENFILE, ENFILE},
      {"out of memory", file.string(), ENOMEM, ENOMEM},
      {"missing", (dir.path() / "missing.html").string(), 0, ENOENT},
      {"directory", (dir.path() / "folder").string(), 0, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, since the first three share a path and an injected error must not carry
    // over.
    test::CountingFileSystem failing;
    if (c.injected != 0) failing.fail_open(c.path, c.injected);
    const FileLoad loaded =
        load_file_data(c.path, DocumentSource{failing, etags, utc_time(2026, 12, 14, 0, 0, 0)});
    EXPECT_FALSE(loaded.data.has_value());
    EXPECT_EQ(loaded.error, c.expected);
    // In this table the injected errors are exactly the shortages: EMFILE, ENFILE and ENOMEM count
    // as such, ENOENT and EISDIR do not. A row that breaks this pattern would need a field of its
    // own.
    EXPECT_EQ(is_shortage(loaded.error), c.injected != 0);
  }
}

}  // namespace
}  // namespace tolvar
