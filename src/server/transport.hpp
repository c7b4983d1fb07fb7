#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/response.hpp"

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

// One response on its way to the client: the head, then the body (bytes or a
// file slice), and how far it has got. A file body is consumed from its
// slice: its offset moves on and its length shrinks as bytes are taken.
struct Outgoing {
  explicit Outgoing(Response response);

  // The part of the head, and of a byte body, not yet taken by the transport.
  std::string_view head_rest() const { return std::string_view(head).substr(head_taken); }
  std::string_view bytes_rest() const;
  // The file body, or null for a byte body.
  FileSlice* file() { return std::get_if<FileSlice>(&body); }
  // Whether everything has been taken by the transport (it may still hold
  // some of it, as a TLS record not yet written).
  bool all_taken();

  bool head_sent() const { return sent >= head.size(); }
  bool complete() const { return sent == total; }

  std::string head;
  Body body;
  std::size_t head_taken = 0;
  std::size_t bytes_taken = 0;
  std::uint64_t total = 0;  // head and body bytes in all
  std::uint64_t sent = 0;   // bytes that reached the socket
};

enum class WriteStatus {
  done,        // the whole response reached the socket
  want_write,  // the socket is full: write again when it can take more
  want_read,   // TLS needs to read before it can write on
  failed,      // the connection failed (reset, closed by the peer)
  file_short,  // the file ended before its planned length: it shrank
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

  // Writes as much of `out` as the socket takes now, without waiting, and
  // counts what was written in `out.sent`.
  virtual WriteStatus write_some(Outgoing& out) = 0;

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

// Writes all of `out` through the transport, waiting for the socket as the
// transport asks. A wait in which nothing moves for `stall_limit` ends the
// writing: the result is then want_write (or want_read), and `out.sent`
// tells how far it got.
WriteStatus write_response(Transport& transport, Outgoing& out,
                           std::chrono::milliseconds stall_limit);

// Half-closes the socket and reads and discards what the peer still sends,
// until it closes, at most linger_bytes and linger_time (limits.hpp).
void linger_close(int fd);

}  // namespace tolvar
