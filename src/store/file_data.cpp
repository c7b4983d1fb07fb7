#include "store/file_data.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "lib/limits.hpp"
#include "lib/sha256.hpp"
#include "metrics/metrics.hpp"
#include "store/round_documents.hpp"

namespace tolvar {

namespace {

// One pass over the first `status.key.size` bytes of the open file, then a
// check that the file still has the version it had before.
TagReading hash_once(const FileSystem& files, int fd, const FileStatus& status,
                     const std::atomic<bool>* stopping) {
  TagReading result;
  result.status = status;
  Sha256 digest;
  const auto chunk = std::make_unique<char[]>(hash_chunk_bytes);
  std::uint64_t done = 0;
  while (done < status.key.size) {
    if (stopping != nullptr && stopping->load(std::memory_order_relaxed)) {
      result.error = ECANCELED;
      return result;
    }
    const std::uint64_t want = std::min<std::uint64_t>(hash_chunk_bytes, status.key.size - done);
    const long count = files.read_at(fd, std::span(chunk.get(), want), done, result.error);
    if (count < 0) return result;
    if (count == 0) break;  // shrunk while read: the key check below notices
    digest.update(std::string_view(chunk.get(), static_cast<std::size_t>(count)));
    done += static_cast<std::uint64_t>(count);
  }
  result.hash = digest.finish_hex();
  FileStatus after;
  int error = 0;
  result.stable =
      done == status.key.size && files.status(fd, after, error) && after.key == status.key;
  return result;
}

FileData make_data(Body content, const FileStatus& status, std::string hash) {
  FileData data;
  data.content = std::move(content);
  data.modified = status.modified;
  data.modified_truncated = std::chrono::floor<std::chrono::seconds>(status.modified);
  data.hash = std::move(hash);
  return data;
}

FileLoad loaded(FileDescriptor file, const FileStatus& status, std::string hash) {
  FileLoad load;
  load.data = make_data(FileSlice{std::move(file), 0, status.key.size}, status, std::move(hash));
  return load;
}

// A small document read whole for a loop's round, from the page cache alone
// (MustWait otherwise), and kept for the round's other requests. A file
// that shrank since its status was read is answered from its descriptor as
// any document is.
FileLoad read_for_round(const std::string& path, int fd, const FileStatus& status, std::string hash,
                        const FileSystem& files) {
  std::string content(static_cast<std::size_t>(status.key.size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    int error = 0;
    const long count = files.read_at(fd, std::span(content).subspan(done), done, error);
    if (count <= 0) throw MustWait{};
    done += static_cast<std::size_t>(count);
  }
  keep_round_document(path, status, hash, content);
  FileLoad load;
  load.data = make_data(std::move(content), status, std::move(hash));
  return load;
}

FileLoad failed(int error) {
  FileLoad load;
  load.error = error;
  return load;
}

// A document hashed for this request in an earlier pass, taken out of the
// list; nullopt when none has this path.
std::optional<HashedDocument> take_hashed(DocumentTags* tags, const std::string& path) {
  if (tags == nullptr) return std::nullopt;
  auto& hashed = tags->hashed;
  const auto found = std::find_if(hashed.begin(), hashed.end(),
                                  [&](const HashedDocument& d) { return d.path == path; });
  if (found == hashed.end()) return std::nullopt;
  HashedDocument document = std::move(*found);
  hashed.erase(found);
  return document;
}

// The tag read on this thread: a settled version once per version, shared by
// every thread that asks for it at the same time; a recent one every time.
FileLoad read_here(FileDescriptor file, const FileStatus& status, const DocumentSource& source) {
  TagReading reading;
  if (is_settled(status, source.now)) {
    const std::optional<std::string> hash =
        source.etags.find_or_compute(status.key, [&]() -> std::optional<std::string> {
          reading = read_tag(source.files, file.get(), status);
          // Remembered only under the version it was asked for.
          if (!may_remember(reading, source.now) || reading.status.key != status.key) {
            return std::nullopt;
          }
          return reading.hash;
        });
    if (hash) return loaded(std::move(file), status, *hash);
  }
  // A recent version, this thread's reading that may not be remembered, or
  // another thread's reading that failed: read (again) here.
  if (!reading.hash && reading.error == 0) reading = read_tag(source.files, file.get(), status);
  if (!reading.hash) return failed(reading.error);
  return loaded(std::move(file), reading.status, std::move(*reading.hash));
}

}  // namespace

TagReading read_tag(const FileSystem& files, int fd, FileStatus status,
                    const std::atomic<bool>* stopping) {
  for (int attempt = 1;; ++attempt) {
    TagReading reading = hash_once(files, fd, status, stopping);
    if (!reading.hash || reading.stable || attempt == hash_attempts) return reading;
    // Changed under the reading: read the version it has now.
    if (!files.status(fd, status, reading.error)) {
      reading.hash.reset();
      return reading;
    }
  }
}

bool may_remember(const TagReading& reading, TimePoint now) {
  return reading.hash && reading.stable && is_settled(reading.status, now);
}

FileLoad load_file_data(const std::string& path, const DocumentSource& source) {
  if (std::optional<HashedDocument> hashed = take_hashed(source.deferred, path)) {
    if (hashed->error != 0) return failed(hashed->error);
    return loaded(std::move(hashed->file), hashed->status, std::move(hashed->hash));
  }
  // A loop's round reads a small document once for all its requests.
  const bool in_round = !source.may_wait && keeps_round_documents();
  if (in_round) {
    if (const RoundDocument* document = round_document(path)) {
      FileLoad load;
      load.data = make_data(std::string(document->content), document->status, document->hash);
      return load;
    }
  }

  FileLoad load;
  FileDescriptor file = source.files.open(path, load.error);
  if (!file) return load;
  FileStatus status;
  if (!source.files.status(file.get(), status, load.error)) return load;
  if (!status.regular) return failed(EISDIR);

  // A settled version whose tag is known is answered at once: the usual case.
  if (is_settled(status, source.now)) {
    if (std::optional<std::string> hash = source.etags.find(status.key)) {
      if (metrics_enabled()) process_metrics().tag_cache_hits.add();
      if (in_round && status.key.size <= loop_body_bytes) {
        return read_for_round(path, file.get(), status, std::move(*hash), source.files);
      }
      return loaded(std::move(file), status, std::move(*hash));
    }
  }
  // Hashing, or waiting for another thread's hashing, is for threads that
  // may wait.
  if (!source.may_wait) throw MustWait{};
  // Counted by the pass that goes on to read the tag or to park for it.
  if (metrics_enabled()) process_metrics().tag_cache_misses.add();
  // A small file costs its worker less to hash than to park and resume.
  if (source.deferred == nullptr || status.key.size <= inline_hash_bytes) {
    return read_here(std::move(file), status, source);
  }
  if (source.deferred->hashing_refused) return failed(busy_hashing);
  source.deferred->wanted = TagRequest{path, std::move(file), status};
  load.tag_pending = true;
  return load;
}

std::optional<FileData> get_file_data(const std::string& path) {
  const DocumentSource source{system_file_system(), process_etag_cache(), system_now()};
  return load_file_data(path, source).data;
}

}  // namespace tolvar
