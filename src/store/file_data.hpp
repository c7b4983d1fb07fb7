#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/response.hpp"
#include "lib/clock.hpp"
#include "lib/heap_optional.hpp"
#include "lib/kept_lines.hpp"
#include "store/etag_cache.hpp"
#include "store/file_system.hpp"

namespace tolvar {

// One servable document (its open file, sent from there) or a built-in
// status page (its bytes, with an empty hash).
struct FileData {
  Body content;
  TimePoint modified;
  std::chrono::sys_seconds modified_truncated;
  std::string hash;
};

// A document opened for a request whose tag is not known yet: what must be
// hashed before the request can be answered. The request is answered from
// this very descriptor, so a file removed or replaced meanwhile is still
// served whole from the version opened.
struct TagRequest {
  std::string path;
  FileDescriptor file;
  FileStatus status;
};

// A document whose tag was read for a request while the request waited:
// the descriptor it opened, the status and hash of the reading (or the
// errno of a reading that failed).
struct HashedDocument {
  std::string path;
  FileDescriptor file;
  FileStatus status;
  std::string hash;
  int error = 0;
};

// What the passes of one request over the handler carry from one to the
// next when its documents' tags are read away from its worker.
struct DocumentTags {
  // Documents hashed for this request, taken by path when loaded again.
  std::vector<HashedDocument> hashed;
  // Set by a pass that stopped for a document whose tag is not known.
  HeapOptional<TagRequest> wanted;
  // The hashing queue was full: a document without a known tag is answered
  // as a shortage (503) instead of waiting.
  bool hashing_refused = false;
  // Passes that stopped for a tag so far.
  int rounds = 0;
  // Whether the request has been weighed against its client's request rate
  // (client_rate), once, before its first pass; and, when it was over, the
  // seconds until the client may ask again: the request is then answered
  // 429 with them in Retry-After (0: within the rate).
  bool rate_weighed = false;
  std::uint64_t retry_after = 0;
  // The log lines of the passes so far, written once by the pass that
  // answers (see KeepLogLines).
  KeptLines log;
};

// What loading a document needs besides its path: the file system, the cache
// of tags, the time of the request (which decides whether a recently
// changed file's tag may be remembered) and, when the request may wait for
// tags away from its thread, the tags of its earlier passes. Without
// `deferred`, a tag that is not known is read on the calling thread. Without
// `may_wait` (a thread that must never wait), a tag that is not known is not
// read at all: the load throws MustWait.
struct DocumentSource {
  const FileSystem& files;
  EtagCache& etags;
  TimePoint now;
  DocumentTags* deferred = nullptr;
  bool may_wait = true;
};

// A document, or why it could not be loaded.
struct FileLoad {
  std::optional<FileData> data;
  // errno of the step that failed (ENOENT, EACCES, EMFILE, ...); EISDIR and
  // the like for a path that names no regular file; busy_hashing when the
  // tag was needed and the hashing queue was full.
  int error = 0;
  // The tag must be read first: the open document waits in
  // `deferred->wanted`.
  bool tag_pending = false;
};

// Thrown through the request handler when a pass stops for a document whose
// tag must be read first (FileLoad::tag_pending): nothing of the answer is
// made before the tag is known.
struct TagPending {};

// Opens the file and takes its time and size from the open file. Its tag
// comes from the cache when the version is settled and known; otherwise it
// is read by hashing the bytes in chunks, on this thread, or, with
// `source.deferred` and a file larger than inline_hash_bytes, later, away
// from it: the load then reports `tag_pending`. The body is the whole open
// file; nothing of its content stays in memory.
FileLoad load_file_data(const std::string& path, const DocumentSource& source);

// The same with the real file system, the server's tag cache and the system
// clock. nullopt when the file cannot be loaded (missing, a directory, no
// permission, a NUL in the path).
std::optional<FileData> get_file_data(const std::string& path);

// One reading of an open document's tag.
struct TagReading {
  std::optional<std::string> hash;  // nullopt: reading failed (`error`)
  FileStatus status;                // the version the hash belongs to
  int error = 0;
  // The version was the same after the reading as before it: the hash
  // names that version's bytes.
  bool stable = false;
};

// Hashes the open file in chunks of hash_chunk_bytes. A file that changes
// while it is read is read again from its new status, hash_attempts times
// in all; a file that never holds still gets the hash of its last reading,
// not stable. `stopping`, when set, ends a long reading early (as failed).
TagReading read_tag(const FileSystem& files, int fd, FileStatus status,
                    const std::atomic<bool>* stopping = nullptr);

// The tag of a reading may be remembered when it names one settled version.
bool may_remember(const TagReading& reading, TimePoint now);

}  // namespace tolvar
