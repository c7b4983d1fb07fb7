#pragma once

#include <string>

namespace tolvar {

// A whole file read into memory, or the step that failed.
struct WholeFile {
  enum class Failure { none, open, status, directory, read };
  std::string content;
  Failure failure = Failure::none;
  int error = 0;  // errno of the failed call (0 for a directory)
};

// Reads the whole file at `path`. A directory is refused before reading (its
// read would fail with an unhelpful EISDIR); reads interrupted by a signal are
// retried.
WholeFile read_whole_file(const std::string& path);

}  // namespace tolvar
