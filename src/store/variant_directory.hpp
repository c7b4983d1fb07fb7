#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock.hpp"

namespace tolvar {

// Compressed variants kept as files in one folder (compress_dir), named by
// their key "<tag>-<coding>", so that a restart, or another server sharing
// the folder, finds a variant made. Only variants of the best level are
// kept there: every server gives the same file the same entity tag.
//
// A file is trusted only when it decodes to bytes whose SHA-256 is the tag
// of its name, so a file cut short, damaged or written by hand is never
// sent. Files are written beside their name and renamed onto it, so a
// reader sees a whole file or none. The folder is bounded by bytes: when it
// is over, its least recently used files (by modification time, which a
// read renews) are removed. Thread-safe.
class VariantDirectory {
 public:
  VariantDirectory(std::string path, std::uint64_t capacity_bytes);

  const std::string& path() const { return path_; }

  // The variant of the document with SHA-256 `tag` in `coding`, when its
  // file is there and decodes to that document; nullopt otherwise.
  std::optional<std::string> read(std::string_view tag, std::string_view coding) const;

  // Keeps the variant as a file. False, with `failure` (the step, the file
  // and the reason), when it cannot be written (a full disk): the variant
  // is then only in memory.
  bool write(std::string_view tag, std::string_view coding, std::string_view variant,
             std::string& failure);

  // Bytes of the variant files as this server last counted them, its own
  // writes since included.
  std::uint64_t counted_bytes() const;

  // Looks at the folder now: removes temporary files left behind and, when
  // the files are over the size, the least recently used ones.
  void trim(TimePoint now);

 private:
  std::string file_of(std::string_view tag, std::string_view coding) const;
  void trim_locked(TimePoint now);

  const std::string path_;
  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  // Unknown until the folder is first looked at.
  std::optional<std::uint64_t> counted_;
  std::size_t writes_since_look_ = 0;
};

// Why variants cannot be kept in the folder at `path` (errno: missing, not
// a folder, not writable), 0 when they can.
int variant_directory_fault(const std::string& path);

}  // namespace tolvar
