#include "utils/file_data.hpp"

#include <cerrno>
#include <memory>

#include "lib/limits.hpp"
#include "utils/sha256.hpp"

namespace tolvar {

namespace {

struct Hashing {
  std::optional<std::string> hash;  // nullopt: reading failed
  int error = 0;
  bool stable = false;  // the file's key was the same after the reading
};

// Hashes the first `status.key.size` bytes of the open file in chunks, then
// checks that the file still has the version it had before.
Hashing hash_file(const FileSystem& files, int fd, const FileStatus& status) {
  Hashing result;
  Sha256 digest;
  const auto chunk = std::make_unique<char[]>(hash_chunk_bytes);
  std::uint64_t done = 0;
  while (done < status.key.size) {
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

FileData make_data(FileDescriptor file, const FileStatus& status, std::string hash) {
  FileData data;
  data.content = FileSlice{std::move(file), 0, status.key.size};
  data.modified = status.modified;
  data.modified_truncated = std::chrono::floor<std::chrono::seconds>(status.modified);
  data.hash = std::move(hash);
  return data;
}

}  // namespace

FileLoad load_file_data(const std::string& path, const DocumentSource& source) {
  FileLoad load;
  FileDescriptor file = source.files.open(path, load.error);
  if (!file) return load;

  FileStatus status;
  for (int attempt = 1;; ++attempt) {
    if (!source.files.status(file.get(), status, load.error)) return load;
    if (!status.regular) {
      load.error = EISDIR;
      return load;
    }
    const bool last = attempt == hash_attempts;
    if (is_settled(status, source.now)) {
      // One reading per version, shared by every request that asks for it.
      Hashing reading;
      const std::optional<std::string> hash =
          source.etags.find_or_compute(status.key, [&]() -> std::optional<std::string> {
            reading = hash_file(source.files, file.get(), status);
            if (!reading.stable) return std::nullopt;
            return reading.hash;
          });
      if (hash) {
        load.data = make_data(std::move(file), status, *hash);
        return load;
      }
      if (reading.error != 0) {
        load.error = reading.error;
        return load;
      }
      if (last && reading.hash) {
        load.data = make_data(std::move(file), status, *reading.hash);
        return load;
      }
      if (last) break;
    } else {
      // Changed within the last second: hashed on every request until it
      // settles, and never remembered.
      const Hashing reading = hash_file(source.files, file.get(), status);
      if (!reading.hash) {
        load.error = reading.error;
        return load;
      }
      if (reading.stable || last) {
        load.data = make_data(std::move(file), status, *reading.hash);
        return load;
      }
    }
  }
  // Only reached when the waits on other threads' readings all failed: read
  // it here, once more, without remembering it.
  const Hashing reading = hash_file(source.files, file.get(), status);
  if (!reading.hash) {
    load.error = reading.error;
    return load;
  }
  load.data = make_data(std::move(file), status, *reading.hash);
  return load;
}

std::optional<FileData> get_file_data(const std::string& path) {
  const DocumentSource source{system_file_system(), process_etag_cache(), system_now()};
  return load_file_data(path, source).data;
}

}  // namespace tolvar
