#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "lib/clock.hpp"

namespace tolvar::test {

// A directory under the system temp dir, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the relative path (creating folders) and returns the
  // full path.
  std::filesystem::path write(const std::string& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Sets a file's modification time exactly (seconds and nanoseconds since the
// epoch, UTC).
void set_mtime(const std::filesystem::path& file, std::int64_t seconds, long nanoseconds = 0);

// How many times `part` stands in `text` (occurrences may overlap).
std::size_t occurrences(std::string_view text, std::string_view part);

// The head of an answer as a closing connection writes it.
std::string head_of(const Response& response);

// The status line of a head (or of a whole response), without its line end.
std::string_view status_line_of(std::string_view head);

// The value of the first header line with exactly this name, if any.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

// The whole file as bytes.
std::string read_file(const std::filesystem::path& file);

// The bytes a body sends: the bytes themselves, or those of the file slice
// (read with pread, so the slice is left as it is).
std::string body_text(const Body& body);

// Gives the process the command line "tolvar -l debug", so that its log
// level is debug. Call it before the first log statement (the level is fixed
// once per process), e.g. from a namespace-scope initialiser; returns true.
bool use_debug_log_level();

// A UTC instant from its parts, for fixed clocks in tests.
TimePoint utc_time(int year, unsigned month, unsigned day, int hour, int minute, int second,
                   long nanos = 0);

}  // namespace tolvar::test
