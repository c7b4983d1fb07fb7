#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

namespace tolvar {

using Deadline = std::chrono::steady_clock::time_point;

enum class ReadStatus {
  data,       // at least one byte was read
  closed,     // the peer has closed its side: no more bytes will come
  timed_out,  // the deadline passed before a byte arrived
  failed,     // the connection failed (reset, protocol error)
};

struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  std::size_t bytes = 0;
};

// The byte stream of one accepted connection, plain TCP or TLS over the same
// socket. The connection routine reads the request head, writes the response
// and ends with a bounded lingering close through this interface; the
// transport owns the socket and closes it when it goes away.
class Transport {
 public:
  virtual ~Transport() = default;

  // Reads some bytes into `buffer` (not empty), waiting for them no longer
  // than `deadline`.
  virtual ReadResult read(std::span<char> buffer, Deadline deadline) = 0;

  // Writes `parts` completely, in order. A write that makes no progress for
  // `stall_limit`, or fails, ends the writing. Returns the number of bytes
  // written: the sum of all parts when everything was written.
  virtual std::size_t write_all(std::span<const std::string_view> parts,
                                std::chrono::milliseconds stall_limit) = 0;

  // Whether input has arrived that nobody has read yet (does not block). The
  // default peeks at the socket: only bytes still in it make the close send a
  // reset (what a TLS library has already taken from it does not).
  virtual bool input_pending();

  // The connected socket under the transport.
  virtual int fd() const = 0;

  // Ends a connection whose peer may still be sending (the rest of a long
  // head, a request body): closing with unread input would send a reset,
  // which can destroy the response before the client has read it. The
  // default half-closes the socket and drains it (linger_close).
  virtual void linger_close();

 protected:
  Transport() = default;
  Transport(const Transport&) = default;
  Transport& operator=(const Transport&) = default;
};

// Half-closes the socket and reads and discards what the peer still sends,
// until it closes, at most linger_bytes and linger_time (limits.hpp).
void linger_close(int fd);

}  // namespace tolvar
