#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "utils/clock.hpp"
#include "utils/etag_cache.hpp"
#include "utils/file_system.hpp"
#include "utils/response.hpp"

namespace tolvar {

// One servable document (its open file, sent from there) or a built-in
// status page (its bytes, with an empty hash).
struct FileData {
  Body content;
  TimePoint modified;
  std::chrono::sys_seconds modified_truncated;
  std::string hash;
};

// What loading a document needs besides its path: the file system, the cache
// of tags, and the time of the request (which decides whether a recently
// changed file's tag may be remembered).
struct DocumentSource {
  const FileSystem& files;
  EtagCache& etags;
  TimePoint now;
};

// A document, or why it could not be loaded.
struct FileLoad {
  std::optional<FileData> data;
  // errno of the step that failed (ENOENT, EACCES, EMFILE, ...); EISDIR and
  // the like for a path that names no regular file.
  int error = 0;
};

// Opens the file, takes its time and size from the open file, and its tag
// from the cache or by hashing its bytes in chunks. The body is the whole
// open file; nothing of its content stays in memory. A file replaced (by
// rename) after the open is still served whole from the version opened.
FileLoad load_file_data(const std::string& path, const DocumentSource& source);

// The same with the real file system, the server's tag cache and the system
// clock. nullopt when the file cannot be loaded (missing, a directory, no
// permission, a NUL in the path).
std::optional<FileData> get_file_data(const std::string& path);

}  // namespace tolvar
