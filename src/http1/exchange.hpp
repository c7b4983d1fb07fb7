#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "connection/connection.hpp"
#include "site/request_handler.hpp"

namespace tolvar {

// The steps of an HTTP/1.1 exchange on a connection: reading a head,
// answering it, writing the answer and, on a kept connection, going on to
// the next head.

// Reading the head: reads into `scratch` what has arrived and keeps it,
// until the head is complete, the head buffer (max_head_bytes) is full or
// the peer closes its side (queue), or nothing more has come (wait). A
// failed read closes without an answer. An idle kept connection: its first
// byte starts the head deadline at `now`; its peer's close, before any
// byte, closes it quietly.
Next continue_reading_head(
    Connection& connection, std::span<char> scratch,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// On a connection worker: weighs the request against its client's request
// rate (once, at `now`), hands the bytes received to `handler` (on a kept
// connection, the head alone: what follows is the next request's), decides
// whether the connection is kept after the answer, frees the head (keeping
// a next request's first bytes) and starts writing the response; `now`
// starts the write stall limit. When the handler stops for a tag instead, the document to
// hash is left in `tags.wanted` (its descriptor counted) and the head kept:
// await_tag. When it could not answer without waiting (MustWait), nothing
// changes but the log statements already made: queue.
Next serve_request(Connection& connection, const RequestHandler& handler,
                   std::string_view default_port, std::string_view listener_port,
                   std::chrono::steady_clock::time_point now);

// Writing: writes as much as the socket takes. Every progress moves the
// deadline to `now` + write_stall_limit. Done on a kept connection:
// next_request. Logs "Write content successfull"
// (debug) when all is written, "Could not write buffer!" (warning) when the
// body could not be written (nothing when the head could not be).
Next continue_writing(Connection& connection, std::chrono::steady_clock::time_point now);

// The answer on a kept connection is out: the connection reads its next
// head, from the bytes already received after the last one; those may hold
// a whole head (queue). Otherwise it is idle until keep_alive.idle_timeout,
// or, with bytes of the next head at hand, has head_deadline from `now`.
Next begin_next_request(Connection& connection, std::span<char> scratch,
                        std::chrono::steady_clock::time_point now);

}  // namespace tolvar
