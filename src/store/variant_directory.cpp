/*
 * Keeps compressed variants as files in one folder that several servers may share. Reading checks
 * the name, the file and the decoded content before returning any bytes, then renews the
 * modification time. Writing replaces the file whole and adds to a running count, which starts a
 * look at the folder when it is unknown, over the capacity or old. That look recounts the files
 * and removes the ones longest unused. The mutex guards only this process's count; other servers
 * are met by tolerating files that vanish.
 */
#include "store/variant_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "lib/compression.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/limits.hpp"
#include "lib/sha256.hpp"
#include "lib/whole_file.hpp"

namespace tolvar {

namespace {

constexpr std::string_view temporary_marker = ".tmp.";

// Upper case is refused, so a document has one spelling. As neither a tag nor a coding name can
// then hold a slash, file_of stays directly inside the folder.
bool is_tag(std::string_view tag) {
  return tag.size() == 64 && std::all_of(tag.begin(), tag.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_coding(std::string_view coding) {
  return coding == brotli_name || coding == gzip_name || coding == zstd_name;
}

// Whether a name in the folder is a variant's: "<tag>-<coding>".
bool is_variant_name(std::string_view name) {
  // The tag fills positions 0 to 63, the dash is at 64 and the coding starts at 65. The length
  // test comes first because it makes name[64] valid.
  return name.size() > 65 && name[64] == '-' && is_tag(name.substr(0, 64)) &&
         is_coding(name.substr(65));
}

// Added up in nanoseconds, then cut to the clock's own resolution.
TimePoint modification_time(const struct stat& status) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) +
      std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

struct CloseDirectory {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

struct KeptFile {
  std::string name;
  TimePoint modified;
  std::uint64_t bytes = 0;
};

}  // namespace

VariantDirectory::VariantDirectory(std::string path, std::uint64_t capacity_bytes)
    : path_(std::move(path)), capacity_(capacity_bytes) {}

std::string VariantDirectory::file_of(std::string_view tag, std::string_view coding) const {
  std::string file = path_;
  if (file.empty() || file.back() != '/') file += '/';
  file += tag;
  file += '-';
  file += coding;
  return file;
}

std::optional<std::string> VariantDirectory::read(std::string_view tag,
                                                  std::string_view coding) const {
  // Only names of this form are ever made from a request's values.
  if (!is_tag(tag) || !is_coding(coding)) return std::nullopt;
  const std::string file_name = file_of(tag, coding);
  // O_NOFOLLOW refuses a symbolic link under the name, and O_NONBLOCK keeps the open from hanging
  // on a FIFO, which the regular file test below then rejects.
  const FileDescriptor file(
      ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat status {};
  // A variant is smaller than its document, which is at most
  // max_compressed_document_bytes.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
      static_cast<std::uint64_t>(status.st_size) >= max_compressed_document_bytes) {
    return std::nullopt;
  }
  std::string variant(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  // Every turn reads at least a byte, or ends the reading.
  while (done < variant.size()) {
    const ssize_t count =
        ::pread(file.get(), variant.data() + done, variant.size() - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 means the file became shorter after its size was taken; the part read is
    // discarded.
    if (count <= 0) return std::nullopt;
    done += static_cast<std::size_t>(count);
  }
  // The decoded pieces go straight into the hash, so the document is not gathered in memory.
  // Decoding gets the same size limit as reading a document, which bounds what a small file can
  // expand to.
  Sha256 decoded;
  if (!decode_bytes(variant, coding, max_compressed_document_bytes,
                    [&](std::string_view piece) { decoded.update(piece); }) ||
      decoded.finish_hex() != tag) {
    return std::nullopt;
  }
  // Read now: the last to be removed when the folder is over its size. A
  // folder that refuses it still serves the file.
  ::futimens(file.get(), nullptr);
  return variant;
}

bool VariantDirectory::write(std::string_view tag, std::string_view coding,
                             std::string_view variant, std::string& failure) {
  // An empty variant means "send the document as it is" and is known in memory only; read would
  // refuse an empty file.
  if (!is_tag(tag) || !is_coding(coding) || variant.empty()) {
    failure = "not a variant's name";
    return false;
  }
  // Done before the mutex is taken, so a slow disk does not hold up other writers.
  if (!replace_whole_file(file_of(tag, coding), variant, 0644, failure)) return false;
  const std::lock_guard guard(mutex_);
  // Replacing a file adds its full size again, and other servers' writes are not seen, so this is
  // an estimate until the next look sets it right.
  if (counted_) *counted_ += variant.size();
  // The first write always looks, as nothing is counted yet; this brings in files from earlier
  // runs.
  if (!counted_ || *counted_ > capacity_ || ++writes_since_look_ >= compress_dir_rescan_writes) {
    trim_locked(system_now());
  }
  return true;
}

std::uint64_t VariantDirectory::counted_bytes() const {
  const std::lock_guard guard(mutex_);
  return counted_.value_or(0);
}

void VariantDirectory::trim(TimePoint now) {
  const std::lock_guard guard(mutex_);
  trim_locked(now);
}

// The caller holds mutex_. If the folder cannot be opened, the earlier count stays.
void VariantDirectory::trim_locked(TimePoint now) {
  writes_since_look_ = 0;
  const std::unique_ptr<DIR, CloseDirectory> folder(::opendir(path_.c_str()));
  if (!folder) return;
  std::vector<KeptFile> files;
  std::uint64_t total = 0;
  // Every turn takes one entry of the folder.
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    const bool variant = is_variant_name(name);
    // A variant being written: "<tag>-<coding>.tmp.<pid>".
    const std::size_t marker = name.find(temporary_marker);
    const bool temporary =
        marker != std::string_view::npos && is_variant_name(name.substr(0, marker));
    // Other files in the folder are neither counted nor removed.
    if (!variant && !temporary) continue;
    struct stat status {};
    // Links are not followed, so they fail the regular file test and are passed over, as is a file
    // removed since it was listed.
    if (::fstatat(::dirfd(folder.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    if (temporary) {
      // A younger one may still be in the hands of another server. Temporary files are left out of
      // the total either way.
      if (now - modification_time(status) > compress_dir_stale_temporary) {
        ::unlinkat(::dirfd(folder.get()), entry->d_name, 0);
      }
      continue;
    }
    const auto bytes = static_cast<std::uint64_t>(status.st_size);
    files.push_back({std::string(name), modification_time(status), bytes});
    total += bytes;
  }
  if (total > capacity_) {
    std::sort(files.begin(), files.end(),
              [](const KeptFile& a, const KeptFile& b) { return a.modified < b.modified; });
    // Going below the capacity leaves room, so that the next write does not trim again at once.
    // Dividing first avoids overflow and drops the remainder: a capacity of 250 counts as 2 times
    // the percentage.
    const std::uint64_t goal = capacity_ / 100 * compress_dir_trim_percent;
    for (const KeptFile& file : files) {
      if (total <= goal) break;
      // A file another server removed first is gone all the same.
      if (::unlinkat(::dirfd(folder.get()), file.name.c_str(), 0) == 0 || errno == ENOENT) {
        total -= file.bytes;
      }
    }
  }
  // The exact sum of what was found and left replaces the estimate.
  counted_ = total;
}

int variant_directory_fault(const std::string& path) {
  struct stat status {};
  // Follows links, so a link to a folder is accepted as the path.
  if (::stat(path.c_str(), &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) return ENOTDIR;
  // Variant files are created there and renamed in it.
  if (::access(path.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

}  // namespace tolvar
