/*
 * Carries the known file tags across restarts and reloads. On the way in, restore_tags fills the
 * process's etag cache from an inherited descriptor or else from the tag store file; on the way
 * out, tags_for_copy puts the cache into a memory file and save_tags writes it to the store.
 * close_tag_store ends the saving for good. Writes and the closed flag share one mutex.
 */
#include "process/tag_keeping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "lib/log_escape.hpp"
#include "log/log.hpp"
#include "store/etag_cache.hpp"
#include "store/tag_store.hpp"

namespace tolvar {

namespace {

void remember_all(const KeptTags& tags) {
  EtagCache& cache = process_etag_cache();
  for (const auto& [key, hash] : tags) cache.remember(key, hash);
}

// The descriptor the variable names, or -1; the variable is removed.
int take_inherited_descriptor() {
  const char* value = std::getenv(inherited_tags_variable);
  if (value == nullptr) return -1;
  const std::string_view text(value);
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text must be a number, so "7x" is refused, and 0 to 2 are left alone as the standard
  // streams.
  const bool valid = error == std::errc() && end == text.data() + text.size() && fd > 2;
  ::unsetenv(inherited_tags_variable);
  // Setting the flag also proves that the descriptor is open, as fcntl fails on one that is not.
  // It keeps the descriptor from passing on to a program started later.
  if (!valid || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

void load_tag_store(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    // Kept at once, since the calls made for logging may change errno.
    const int error = errno;
    if (error == ENOENT) {
      log_info([&] {
        return "Tag store: " + escape_for_log(path) + " does not exist yet, no tags read";
      });
    } else {
      log_warning([&] {
        return "Tag store ignored: " + escape_for_log(path) + ": " + std::strerror(error);
      });
    }
    return;
  }
  const ParsedTags parsed = read_tags(file.get());
  if (!parsed.fault.empty()) {
    log_warning([&] { return "Tag store ignored: " + escape_for_log(path) + ": " + parsed.fault; });
    return;
  }
  remember_all(parsed.tags);
  log_info([&] {
    return "Tag store: " + std::to_string(parsed.tags.size()) + " tags read from " +
           escape_for_log(path);
  });
}

struct Store {
  std::mutex mutex;  // one write at a time
  // Once true it stays true, and save_tags writes nothing more.
  bool closed = false;
};

Store& store() {
  static Store kept;
  return kept;
}

// Called with the store's mutex held.
void write_store(const std::string& path) {
  const KeptTags tags = process_etag_cache().entries();
  std::string failure;
  if (!write_tag_file(path, format_tags(tags), failure)) {
    log_warning([&] { return "Tag store not written: " + escape_for_log(failure); });
    return;
  }
  log_info([&] {
    return "Tag store: " + std::to_string(tags.size()) + " tags written to " + escape_for_log(path);
  });
}

}  // namespace

// The text goes into an anonymous memory file, so no path is involved. The descriptor is
// close-on-exec, and its offset is left at the end of the text.
FileDescriptor tags_for_copy() {
  const std::string text = format_tags(process_etag_cache().entries());
  FileDescriptor memory(::memfd_create("tolvar-tags", MFD_CLOEXEC));
  if (!memory) return {};
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(memory.get(), text.data() + written, text.size() - written);
    // A failed write gives back an empty descriptor, so a partial set of tags is not handed on.
    if (count <= 0) return {};
    written += static_cast<std::size_t>(count);
  }
  return memory;
}

// Inherited tags take the place of the tag store: once a descriptor has been taken over, the store
// is not read, even if the inherited tags turn out to be faulty.
void restore_tags() {
  const FileDescriptor inherited(take_inherited_descriptor());
  if (!inherited) {
    if (!CONFIG->tag_store.empty()) load_tag_store(CONFIG->tag_store);
    return;
  }
  const ParsedTags parsed = read_tags(inherited.get());
  if (!parsed.fault.empty()) {
    log_warning([&] { return "Tags of the old process ignored: " + parsed.fault; });
    return;
  }
  remember_all(parsed.tags);
  log_debug([&] {
    return "Tags taken over from the old process: " + std::to_string(parsed.tags.size());
  });
}

void save_tags() {
  const std::string& path = CONFIG->tag_store;
  if (path.empty()) return;
  Store& kept = store();
  // The flag is checked and the file written under one lock, so close_tag_store waits for a write
  // in progress and none can start after it.
  const std::lock_guard lock(kept.mutex);
  if (!kept.closed) write_store(path);
}

void close_tag_store(bool last_save) {
  Store& kept = store();
  const std::lock_guard lock(kept.mutex);
  if (kept.closed) return;
  // Set before the last save, which still goes through because write_store itself does not look at
  // the flag. A second call returns above without writing.
  kept.closed = true;
  if (last_save && !CONFIG->tag_store.empty()) write_store(CONFIG->tag_store);
}

}  // namespace tolvar
