#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "utils/clock.hpp"

namespace tolvar {

// One servable document, or a built-in status page (with an empty hash).
struct FileData {
  std::string content;
  TimePoint modified;
  std::chrono::sys_seconds modified_truncated;
  std::string hash;
};

// Loads the whole file with its modification time and SHA-256. nullopt when it
// cannot be read (missing, a directory, no permission, a NUL in the path).
std::optional<FileData> get_file_data(const std::string& path);

}  // namespace tolvar
