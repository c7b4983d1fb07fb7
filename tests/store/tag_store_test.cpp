/*
 * Checks the text form in which file keys and their content hashes are kept, and the reading and
 * replacing of the file that holds it. A text is a header line, then one line for each tag:
 * device, inode, size, modification time, change time and hash, parted by single spaces. The tests
 * expect either the tags or a fault naming what is wrong, not a mixture of both. They go from text
 * in memory to open descriptors and then to a path on disk, with small valid pieces shared between
 * them.
 */
#include "store/tag_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "lib/file_descriptor.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

const std::string hash_a(64, 'a');
// Holds each of the sixteen digits, so a parser that took only some of them would fail.
const std::string hash_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string line(const std::string& text) {
  return text + "\n";
}

const std::string header = line("tolvar-tags 1");
// Five different numbers, so that two fields read in the wrong order would show when the key is
// compared.
const std::string good = line("1 2 3 4 5 " + hash_a);

TEST(TagStore, TagsComeBackAsTheyWereWrittenWithEveryNumberInRange) {
  constexpr auto most_u = std::numeric_limits<std::uint64_t>::max();
  constexpr auto least_i = std::numeric_limits<std::int64_t>::min();
  constexpr auto most_i = std::numeric_limits<std::int64_t>::max();
  // The widest key comes first because the length check below measures only the first line after
  // the header. Its three unsigned numbers take 20 digits each, the two times 20 characters each
  // with their minus sign, the hash 64 and the spaces 5: 60 + 40 + 64 + 5 = 169.
  const KeptTags tags{
      {FileKey{most_u, most_u, most_u, least_i, least_i}, hash_a},
      {FileKey{1, 1, 1, most_i, most_i}, hash_b},
      {FileKey{0, 0, 0, -1, 0}, hash_b},
      {FileKey{2049, 131, 1'073'741'824, 1'700'000'000'123'456'789, 1'700'000'001'000'000'000},
       hash_a},
  };
  const std::string text = format_tags(tags);
  EXPECT_EQ(text.substr(0, header.size()), header);
  // The longest line there is fits the bound.
  EXPECT_EQ(text.find('\n', header.size()) - header.size(), max_tag_line_bytes);
  const ParsedTags parsed = parse_tags(text);
  EXPECT_EQ(parsed.fault, "");
  EXPECT_EQ(parsed.tags, tags);
  // No tags still make a text with its header; a text of no bytes at all is a fault.
  EXPECT_EQ(format_tags({}), header);
  EXPECT_EQ(parse_tags(header).tags, KeptTags{});
}

TEST(TagStore, AMalformedTextIsRefusedWholeNamingItsFirstFault) {
  // Each text is wrong in one place, and the fault counts lines from 1, the header being the
  // first. Every space parts two fields, so a doubled or trailing one adds an empty field and
  // gives seven. The numbers beyond 64 bits are the first that do not fit: 2^64 for the size, 2^63
  // for a time.
  const struct {
    std::string name;
    std::string text;
    std::string fault;
  } cases[] = {
      {"empty", "", "line 1: empty, not \"tolvar-tags 1\""},
      {"another version", line("tolvar-tags 2") + good, "line 1: not \"tolvar-tags 1\""},
      {"no header", good, "line 1: not \"tolvar-tags 1\""},
      {"header without line feed", "tolvar-tags 1", "line 1: not ended by a line feed"},
      {"last line cut", header + good + "1 2 3 4 5 " + hash_a, "line 3: not ended by a line feed"},
      {"empty line", header + "\n" + good, "line 2: fewer than six fields"},
      {"five fields", header + line("1 2 3 4 " + hash_a), "line 2: fewer than six fields"},
      {"seven fields", header + line("1 2 3 4 5 6 " + hash_a), "line 2: more than six fields"},
      {"trailing space", header + line("1 2 3 4 5 " + hash_a + " "),
       "line 2: more than six fields"},
      {"two spaces", header + line("1  2 3 4 5 " + hash_a), "line 2: more than six fields"},
      {"negative device", header + line("-1 2 3 4 5 " + hash_a),
       "line 2: the device is not a decimal number"},
      {"plus sign", header + line("1 +2 3 4 5 " + hash_a),
       "line 2: the inode is not a decimal number"},
      {"size beyond 64 bits", header + line("1 2 18446744073709551616 4 5 " + hash_a),
       "line 2: the size is not a decimal number"},
      {"hexadecimal time", header + line("1 2 3 0x4 5 " + hash_a),
       "line 2: the modification time is not a number"},
      {"time beyond 64 bits", header + line("1 2 3 4 9223372036854775808 " + hash_a),
       "line 2: the change time is not a number"},
      {"upper-case hash", header + line("1 2 3 4 5 " + std::string(64, 'A')),
       "line 2: the hash is not 64 lower-case hexadecimal digits"},
      {"short hash", header + line("1 2 3 4 5 " + hash_a.substr(1)),
       "line 2: the hash is not 64 lower-case hexadecimal digits"},
      {"carriage return", header + "1 2 3 4 5 " + hash_a + "\r\n",
       "line 2: the hash is not 64 lower-case hexadecimal digits"},
      {"NUL in a number", header + line(std::string("1 2\0 3 4 5 ", 11) + hash_a),
       "line 2: the inode is not a decimal number"},
      {"long line", header + good + line(std::string(max_tag_line_bytes + 1, '1')),
       "line 3: longer than 169 bytes"},
      {"more tags than taken", header + good + good + good, "line 4: more than 2 tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedTags parsed = parse_tags(c.text, 2);
    EXPECT_EQ(parsed.fault, c.fault);
    EXPECT_TRUE(parsed.tags.empty());
  }
}

TEST(TagStore, AFileIsReadFromItsStartAndOnlyUpToTheBound) {
  const FileDescriptor memory(::memfd_create("tags", MFD_CLOEXEC));
  ASSERT_TRUE(memory);
  const std::string text = header + good;
  ASSERT_EQ(::write(memory.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The write left the descriptor's offset at the end, so reading on from there would find
  // nothing.
  const ParsedTags parsed = read_tags(memory.get());
  EXPECT_EQ(parsed.fault, "");
  EXPECT_EQ(parsed.tags, (KeptTags{{FileKey{1, 2, 3, 4, 5}, hash_a}}));
  // Grows the file with zero bytes to one past the bound; the fault must speak of the size, not of
  // those bytes.
  ASSERT_EQ(::ftruncate(memory.get(), max_tag_file_bytes + 1), 0);
  EXPECT_EQ(read_tags(memory.get()).fault,
            "larger than " + std::to_string(max_tag_file_bytes) + " bytes");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const FileDescriptor reading(ends[0]);
  const FileDescriptor writing(ends[1]);
  // The writing end is still open and nothing was written, so a plain read here would wait without
  // end instead of failing.
  EXPECT_EQ(read_tags(reading.get()).fault, "not a regular file");
}

TEST(TagStore, AFileIsReplacedWholeAndOnlyReadableByItsOwner) {
  test::TempDir dir;
  const std::string path = (dir.path() / "tags").string();
  std::string failure;
  ASSERT_TRUE(write_tag_file(path, "first\n", failure)) << failure;
  ASSERT_TRUE(write_tag_file(path, "second\n", failure)) << failure;
  // Appending would have left both lines.
  EXPECT_EQ(test::read_file(path), "second\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  // No temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
  }
  EXPECT_EQ(files, 1U);
  EXPECT_FALSE(write_tag_file((dir.path() / "missing" / "tags").string(), "x\n", failure));
  // Only parts of the message are compared, which leaves the name it gives open.
  EXPECT_NE(failure.find("cannot create "), std::string::npos) << failure;
  EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;
}

}  // namespace
}  // namespace tolvar
