/*
 * Carries the cached tags from one process to its replacement through a memory file. The old
 * process writes its entries as text with tags_for_copy; the new one takes the descriptor number
 * from the environment in restore_tags, parses the file and puts the entries into its own cache. A
 * memory file that cannot be made, written or parsed means starting without the tags.
 */
#include "server/tag_keeping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/log.hpp"
#include "utils/etag_cache.hpp"
#include "utils/tag_store.hpp"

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
  // The whole value must be a number: "7x" is refused, and so are 0 to 2, the standard streams.
  // `text` points into the environment, so this is settled before unsetenv.
  const bool valid = error == std::errc() && end == text.data() + text.size() && fd > 2;
  ::unsetenv(inherited_tags_variable);
  // Setting the flag also proves that the descriptor is open, and keeps it from programs started
  // later.
  if (!valid || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

}  // namespace

FileDescriptor tags_for_copy() {
  const std::string text = format_tags(process_etag_cache().entries());
  FileDescriptor memory(::memfd_create("tolvar-tags", MFD_CLOEXEC));
  if (!memory) return {};
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(memory.get(), text.data() + written, text.size() - written);
    if (count <= 0) return {};
    written += static_cast<std::size_t>(count);
  }
  return memory;
}

void restore_tags() {
  const FileDescriptor inherited(take_inherited_descriptor());
  if (!inherited) return;
  const ParsedTags parsed = read_tags(inherited.get());
  // A fault discards the whole set, including entries read before it.
  if (!parsed.fault.empty()) {
    log_warning([&] { return "Tags of the old process ignored: " + parsed.fault; });
    return;
  }
  remember_all(parsed.tags);
  log_debug([&] {
    return "Tags taken over from the old process: " + std::to_string(parsed.tags.size());
  });
}

}  // namespace tolvar
