#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/transport.hpp"

namespace tolvar::test {

// A connection's transport for tests: scripted reads, and writes taken up to
// a capacity.

struct ScriptedRead {
  ReadStatus status;
  std::string bytes;
};

inline ScriptedRead data(std::string bytes) {
  return {ReadStatus::data, std::move(bytes)};
}
inline const ScriptedRead closed{ReadStatus::closed, ""};
inline const ScriptedRead failed{ReadStatus::failed, ""};
inline const ScriptedRead nothing_yet{ReadStatus::want_read, ""};

// A connection that delivers scripted reads and takes a limited number of
// written bytes, then reports `when_full` (the socket is full, or broken).
class FakeTransport final : public Transport {
 public:
  FakeTransport(std::vector<ScriptedRead> reads, std::size_t write_capacity,
                WriteStatus when_full = WriteStatus::failed, bool pending = false)
      : reads_(reads.begin(), reads.end()),
        write_capacity_(write_capacity),
        when_full_(when_full),
        pending_(pending) {}

  ReadResult read_some(std::span<char> buffer) override {
    offered.push_back(buffer.size());
    // A client with nothing more to say for now.
    if (reads_.empty()) return {ReadStatus::want_read, 0};
    ScriptedRead next = std::move(reads_.front());
    reads_.pop_front();
    if (next.status != ReadStatus::data) return {next.status, 0};
    const std::size_t count = std::min(next.bytes.size(), buffer.size());
    std::copy_n(next.bytes.begin(), count, buffer.begin());
    if (count < next.bytes.size()) reads_.push_front(data(next.bytes.substr(count)));
    return {ReadStatus::data, count};
  }

  WriteStatus write_some(Outgoing& out) override {
    ++writes;
    for (const bool head : {true, false}) {
      const std::string_view part = head ? out.head_rest() : out.bytes_rest();
      const std::size_t step = std::min(write_capacity_ - written.size(), part.size());
      written.append(part.substr(0, step));
      (head ? out.head_taken : out.bytes_taken) += step;
      out.sent += step;
      if (step < part.size()) return when_full_;
    }
    return WriteStatus::done;
  }

  // More room in the socket (the client read some).
  void make_room(std::size_t bytes) { write_capacity_ += bytes; }

  bool input_pending() override { return pending_; }
  // Scripted reads count as input the transport already holds, as TLS holds
  // records it has read ahead.
  bool holds_input() const override { return !reads_.empty(); }
  int fd() const override { return -1; }

  std::vector<std::size_t> offered;
  int writes = 0;
  std::string written;

 private:
  std::deque<ScriptedRead> reads_;
  std::size_t write_capacity_;
  WriteStatus when_full_;
  bool pending_;
};

inline constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

}  // namespace tolvar::test
