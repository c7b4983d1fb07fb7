#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tolvar::test {

// Bytes that differ from one offset to the next, so a read from the wrong
// place shows.
std::string patterned_bytes(std::size_t size);

// Writes the file out and asks the kernel to drop its pages from the page
// cache; true once none is left there (a file system may keep them, or the
// file be empty).
bool evict_pages(const std::filesystem::path& file);

}  // namespace tolvar::test
