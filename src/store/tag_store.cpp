/*
 * Converts cached tags to a line-based text and back, and moves that text to and from a file.
 * Writing emits a header line and then one line of six space-separated fields per tag; reading
 * bounds the file's size first, then checks each line. Parsing is all or nothing: the first fault
 * drops every tag read so far and names its line. Both directions share the header, the line bound
 * and the hash check, so a change to the line's form must be made on both sides.
 */
#include "store/tag_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "lib/file_descriptor.hpp"
#include "lib/whole_file.hpp"

namespace tolvar {

namespace {

// The whole text must be the number: "12x" stops at the x and fails, as do a leading space or plus
// sign, a value too large for `Number`, and a minus sign when `Number` is unsigned.
template <class Number>
bool decimal(std::string_view text, Number& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool is_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One tag line without its line feed; the fault, or empty.
std::string parse_line(std::string_view line, std::pair<FileKey, std::string>& tag) {
  std::array<std::string_view, 6> fields;
  std::size_t count = 0;
  for (;;) {
    const std::size_t space = line.find(' ');
    // Checked before storing, so a seventh field cannot run past the array. Each single space
    // separates, so a trailing space after the hash makes an empty seventh field and is refused
    // here, while a doubled space leaves an empty field.
    if (count == fields.size()) return "more than six fields";
    fields[count++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (count != fields.size()) return "fewer than six fields";
  FileKey& key = tag.first;
  if (!decimal(fields[0], key.device)) return "the device is not a decimal number";
  if (!decimal(fields[1], key.inode)) return "the inode is not a decimal number";
  if (!decimal(fields[2], key.size)) return "the size is not a decimal number";
  if (!decimal(fields[3], key.modified_ns)) return "the modification time is not a number";
  if (!decimal(fields[4], key.changed_ns)) return "the change time is not a number";
  if (!is_hash(fields[5])) return "the hash is not 64 lower-case hexadecimal digits";
  tag.second = std::string(fields[5]);
  return {};
}

}  // namespace

std::string format_tags(const KeptTags& tags) {
  std::string text(tag_text_header);
  text += '\n';
  text.reserve(text.size() + tags.size() * (max_tag_line_bytes + 1));
  // Two bytes over the line bound: one for the line feed, one for the NUL that snprintf adds.
  char line[max_tag_line_bytes + 2];
  for (const auto& [key, hash] : tags) {
    // snprintf returns the length the full line would have had, so a result of at least the
    // buffer's size means it was cut, and the check below drops that tag.
    const int length = std::snprintf(
        line, sizeof line, "%llu %llu %llu %lld %lld %s\n",
        static_cast<unsigned long long>(key.device), static_cast<unsigned long long>(key.inode),
        static_cast<unsigned long long>(key.size), static_cast<long long>(key.modified_ns),
        static_cast<long long>(key.changed_ns), hash.c_str());
    // A tag that is not a hash (never one of the cache's) is left out rather
    // than making the whole text unreadable.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line || !is_hash(hash)) continue;
    text.append(line, static_cast<std::size_t>(length));
  }
  return text;
}

ParsedTags parse_tags(std::string_view text, std::size_t most) {
  ParsedTags parsed;
  // Clearing the tags first keeps a caller from using the part of a text that came before its
  // fault.
  const auto fail = [&](std::size_t number, const std::string& fault) {
    parsed.tags.clear();
    parsed.fault = "line " + std::to_string(number) + ": " + fault;
    return parsed;
  };
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Tested before the missing line feed, so an overlong last line is reported as too long even
    // when it is also unended.
    if (line.size() > max_tag_line_bytes) {
      return fail(number, "longer than " + std::to_string(max_tag_line_bytes) + " bytes");
    }
    if (end == std::string_view::npos) return fail(number, "not ended by a line feed");
    text.remove_prefix(end + 1);
    if (number == 1) {
      if (line != tag_text_header) {
        return fail(number, "not \"" + std::string(tag_text_header) + "\"");
      }
      continue;
    }
    // Tested before the line is parsed: with `most` at 2, two tags pass and a third line is a
    // fault whatever it holds. The header is not counted.
    if (parsed.tags.size() == most) {
      return fail(number, "more than " + std::to_string(most) + " tags");
    }
    std::pair<FileKey, std::string> tag;
    if (std::string fault = parse_line(line, tag); !fault.empty()) return fail(number, fault);
    parsed.tags.push_back(std::move(tag));
  }
  if (number == 0) return fail(1, "empty, not \"" + std::string(tag_text_header) + "\"");
  return parsed;
}

ParsedTags read_tags(int fd, std::size_t most) {
  ParsedTags failed;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    failed.fault = "not a regular file";
    return failed;
  }
  // One byte beyond the bound tells a file that is too large.
  std::string text(max_tag_file_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // Reads at explicit offsets from 0, so the descriptor's current position does not matter, and
    // goes on after short reads until the end of the file or a full buffer.
    const ssize_t count =
        ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      failed.fault = std::string("cannot be read: ") + std::strerror(errno);
      return failed;
    }
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
  }
  if (got > max_tag_file_bytes) {
    failed.fault = "larger than " + std::to_string(max_tag_file_bytes) + " bytes";
    return failed;
  }
  // Cuts off the unused NUL filler, which would otherwise be parsed as a last line without a line
  // feed.
  text.resize(got);
  return parse_tags(text, most);
}

bool write_tag_file(const std::string& path, std::string_view text, std::string& failure) {
  // Mode 0600 is read and write for the owner alone.
  return replace_whole_file(path, text, 0600, failure);
}

int tag_store_fault(const std::string& path) {
  return replace_fault(path);
}

}  // namespace tolvar
