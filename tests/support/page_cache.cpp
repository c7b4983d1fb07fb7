#include "support/page_cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "lib/file_descriptor.hpp"

namespace tolvar::test {

namespace {

// A read-only mapping of a whole file, unmapped when it goes away; mapping
// alone reads no page in.
class Mapping {
 public:
  Mapping(int fd, std::size_t size)
      : size_(size), address_(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0)) {}
  ~Mapping() {
    if (valid()) ::munmap(address_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  bool valid() const { return address_ != MAP_FAILED; }
  void* address() const { return address_; }

 private:
  std::size_t size_;
  void* address_;
};

// Whether no page of the file is in the page cache; false when that cannot
// be told.
bool none_resident(int fd, std::size_t size) {
  const Mapping mapping(fd, size);
  if (!mapping.valid()) return false;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((size + page - 1) / page);
  if (::mincore(mapping.address(), size, pages.data()) != 0) return false;
  return std::none_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1U) != 0; });
}

}  // namespace

std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + (i * 7 + i / 93) % 90);
  return bytes;
}

bool evict_pages(const std::filesystem::path& file) {
  const FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened) return false;
  const off_t size = ::lseek(opened.get(), 0, SEEK_END);
  if (size <= 0) return false;
  // Pages still being written out are kept: a few rounds let them go.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::fsync(opened.get()) != 0) return false;
    if (::posix_fadvise(opened.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) return false;
    if (none_resident(opened.get(), static_cast<std::size_t>(size))) return true;
  }
  return false;
}

}  // namespace tolvar::test
