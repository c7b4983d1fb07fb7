#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace tolvar {

using Deadline = std::chrono::steady_clock::time_point;

enum class ReadStatus {
  data,        // at least one byte was read
  closed,      // the peer has closed its side: no more bytes will come
  want_read,   // nothing to read now: wait until the socket is readable
  want_write,  // TLS must write before it can read on
  failed,      // the connection failed (reset, protocol error)
};

struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  std::size_t bytes = 0;
};

enum class HandshakeStatus { done, want_read, want_write, failed };

// One response on its way to the client: the head, then the body (bytes or a
// file slice), and how far it has got. A file body is consumed from its
// slice: its offset moves on and its length shrinks as bytes are taken.
struct Outgoing {
  // The head as written for the connection, and the answer's body.
  Outgoing(std::string head, Body body);

  // The part of the head, and of a byte body, not yet taken by the transport.
  std::string_view head_rest() const { return std::string_view(head).substr(head_taken); }
  std::string_view bytes_rest() const;
  // The file body, or null for a byte body.
  FileSlice* file() { return std::get_if<FileSlice>(&body); }

  bool head_sent() const { return sent >= head.size(); }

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

// One non-blocking recv from a connected socket, as a plain connection reads.
ReadResult receive_some(int fd, std::span<char> buffer);

// The byte stream of one accepted connection, plain TCP or TLS over the same
// socket. Every operation goes as far as it can without waiting and says
// what it waits for; the waiting is the event loop's. The transport owns the
// socket and closes it when it goes away.
class Transport {
 public:
  virtual ~Transport() = default;

  // Runs the protocol's opening (the TLS handshake) as far as it can go now.
  // A plain connection has none.
  virtual HandshakeStatus handshake() { return HandshakeStatus::done; }

  // Reads some bytes into `buffer` (not empty).
  virtual ReadResult read_some(std::span<char> buffer) = 0;

  // Writes as much of `out` as the socket takes now and counts what was
  // written in `out.sent`. After want_write (or want_read) the next call goes
  // on exactly where this one stopped.
  virtual WriteStatus write_some(Outgoing& out) = 0;

  // Whether input has arrived that nobody has read yet. The default peeks at
  // the socket: only bytes still in it make the close send a reset (what a
  // TLS library has already taken from it does not).
  virtual bool input_pending();

  // Whether the transport itself holds input it has taken from the socket
  // but not handed out yet, which no readiness report of the socket would
  // announce. Plain connections hold none.
  virtual bool holds_input() const { return false; }

  // The application protocol agreed in the opening (ALPN), such as "h2";
  // empty when none was, and always on a plain connection. Valid as long as
  // the transport.
  virtual std::string_view application_protocol() const { return {}; }

  // The connected socket under the transport.
  virtual int fd() const = 0;

 protected:
  Transport() = default;
  Transport(const Transport&) = default;
  Transport& operator=(const Transport&) = default;
};

}  // namespace tolvar
