/*
 * Gives tests scratch files, ways to look into response heads and bodies, and fixed settings for
 * log level and time. TempDir owns one directory from constructor to destructor; the text
 * functions keep no state. Failures while writing files throw, while read_file and body_text
 * return what they could read.
 */
#include "support/test_support.hpp"

#include "http1/head_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "config/config.hpp"

namespace tolvar::test {

std::string head_of(const Response& response) {
  return write_head(response);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer that ends in a null
  // byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form does not throw on file system errors; an exception leaving a destructor
  // would end the process.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, std::string_view content) const {
  // `relative` must not be absolute: operator/ would then drop path_ and the file would land
  // outside the directory.
  const std::filesystem::path file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

void set_mtime(const std::filesystem::path& file, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed for " + file.string());
  }
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Moving on by one counts overlaps: "aa" stands twice in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string_view status_line_of(std::string_view head) {
  return head.substr(0, head.find("\r\n"));
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  // The leading line end ties the name to the start of a line and keeps the status line out; case
  // counts.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  // Without a further line end the length is huge, and substr stops at the end of the head.
  return std::string(head.substr(start, head.find("\r\n", start) - start));
}

std::string read_file(const std::filesystem::path& file) {
  // A file that cannot be opened gives an empty string.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string body_text(const Body& body) {
  const auto* slice = std::get_if<FileSlice>(&body);
  if (slice == nullptr) return std::get<std::string>(body);
  std::string bytes(static_cast<std::size_t>(slice->length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::pread(slice->file.get(), bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(slice->offset + done));
    // End of file or an error: the result is cut to the bytes read so far.
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  bytes.resize(done);
  return bytes;
}

bool use_debug_log_level() {
  // Static, so the strings stay valid for the rest of the process.
  static char program[] = "tolvar";
  static char option[] = "-l";
  static char level[] = "debug";
  static char* arguments[] = {program, option, level, nullptr};
  set_command_line(3, arguments);
  return true;
}

TimePoint utc_time(int year, unsigned month, unsigned day, int hour, int minute, int second,
                   long nanos) {
  using namespace std::chrono;
  const sys_days date =
      year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // The parts are added as durations, so second 60 becomes the next minute.
  return time_point_cast<system_clock::duration>(date + hours{hour} + minutes{minute} +
                                                 seconds{second} + std::chrono::nanoseconds{nanos});
}

}  // namespace tolvar::test
