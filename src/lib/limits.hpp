#pragma once

#include <chrono>
#include <cstddef>

namespace tolvar {

// Every limit and time-out of the server, in one place.

// Largest request head read from a connection; a longer head is handled from
// its first bytes.
inline constexpr std::size_t max_head_bytes = 8192;

// A client must deliver its whole head (and, on TLS ports, the handshake)
// within this time after a worker starts on it, so a slow client cannot hold
// a worker for long.
inline constexpr std::chrono::seconds head_deadline{10};

// A write that makes no progress for this long counts as failed: the client
// has stopped reading.
inline constexpr std::chrono::seconds write_stall_limit{30};

// Connection workers per listening port.
inline constexpr std::size_t connection_workers = 4;

// Backlog of every listening socket.
inline constexpr int listen_backlog = 128;

// Stack size of every pool thread.
inline constexpr std::size_t worker_stack_bytes = 2 * 1024 * 1024;

// After the response, unread input is drained for at most this long and this
// much, so the client's reset cannot destroy the response in flight.
inline constexpr std::chrono::seconds linger_time{1};
inline constexpr std::size_t linger_bytes = 64 * 1024;

// When accepting fails for want of descriptors or memory, the listener waits
// this long before it tries again.
inline constexpr std::chrono::milliseconds accept_retry_pause{100};

// An unknown configuration key is shown with a known key of its level as a
// likely meaning when at most this many single-byte edits apart; further
// apart, the suggestion would mislead more often than help.
inline constexpr std::size_t max_key_suggestion_edits = 2;

}  // namespace tolvar
