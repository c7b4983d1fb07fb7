#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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

// Replaces the file at `path` by `text` in one step: written to a temporary
// file beside it (created with `mode`, never through a link), flushed to the
// disk and renamed over it, so that a reader sees the old or the new bytes,
// never a part. On failure `failure` names the step, the file and the reason.
bool replace_whole_file(const std::string& path, std::string_view text, mode_t mode,
                        std::string& failure);

// Why replace_whole_file could not work at `path` (errno: the folder is
// missing, not a folder or not writable, or `path` is a folder), 0 when it can.
int replace_fault(const std::string& path);

}  // namespace tolvar
