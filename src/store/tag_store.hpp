#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/limits.hpp"
#include "store/file_system.hpp"

namespace tolvar {

// Tags kept outside the cache: handed from a process to the copy a reload
// starts, and written to the file of tag_store. A text, so a person can
// read it:
//
//   tolvar-tags 1
//   <device> <inode> <size> <modified ns> <changed ns> <64 hex digits>
//
// one line per tag (the FileKey and its SHA-256 in lower case), each ended
// by a line feed, the least recently used first. Numbers are decimal; the
// times may be negative. A tag is only ever found again under its exact
// FileKey, so a file that changed since simply misses.

inline constexpr std::string_view tag_text_header = "tolvar-tags 1";

using KeptTags = std::vector<std::pair<FileKey, std::string>>;

std::string format_tags(const KeptTags& tags);

// The tags of a text, or the first fault found (tags empty then): a header
// other than tag_text_header, a line longer than max_tag_line_bytes or not
// ended by a line feed, a field missing, extra or out of its range, a hash
// that is not 64 lower-case hexadecimal digits, more than `most` tags.
struct ParsedTags {
  KeptTags tags;
  std::string fault;  // empty: the text is well-formed
};
ParsedTags parse_tags(std::string_view text, std::size_t most = etag_cache_entries);

// The tags of an open regular file, read from its start and at most
// max_tag_file_bytes of it.
ParsedTags read_tags(int fd, std::size_t most = etag_cache_entries);

// Writes `text` to `path` whole or not at all: to a temporary file beside it
// (mode 0600), flushed to the disk, then renamed over `path`. False, with
// what failed, otherwise; the temporary file is then removed.
bool write_tag_file(const std::string& path, std::string_view text, std::string& failure);

// Why a file could not be written at `path` (an errno value), or 0: its
// directory is missing, not a directory or not writable (EROFS on a
// read-only file system), or `path` is a directory itself (EISDIR).
int tag_store_fault(const std::string& path);

}  // namespace tolvar
