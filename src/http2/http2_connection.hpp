#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "connection/connection.hpp"
#include "http2/http2_session.hpp"

namespace tolvar {

// After the handshake: when ALPN chose "h2", the connection becomes an
// HTTP/2 connection with a new session (true); otherwise it reads an
// HTTP/1.1 head as before (false).
bool start_http2(Connection& connection, std::chrono::steady_clock::time_point now);

// A new session for the connection record to hold.
std::unique_ptr<Http2Session, Http2SessionEnd> make_http2_session();

// An HTTP/2 connection's turn in the loop: writes what the session has to
// say, reads and feeds what has come while the session wants input (at most
// h2_reads_per_turn reads: then `h2_more` says the loop should come back),
// and keeps the deadline: write_stall_limit from the last progress of its
// answers while streams are open or output waits (`h2_stall_at`), or
// sooner when an answer under way stalls; the idle time (keepalive_timeout,
// or h2_idle_timeout when that is off) while nothing is going on. http2
// while it goes on; linger once the session has finished, or failed and
// said so (so the client's late frames cannot destroy what it has not read
// yet); close when the client has gone.
Next continue_http2(Connection& connection, std::span<char> scratch,
                    std::chrono::steady_clock::time_point now);

// The deadline passed while the connection goes on: when it was an answer's
// stall deadline rather than the connection's own, resets the stalled
// answers and returns true (the connection goes on); false when the
// connection itself is idle or stalled too long.
bool http2_stream_stalled(Connection& connection, std::chrono::steady_clock::time_point now);

// The requests completed by what was read, to be answered on workers; after
// keepalive_requests of them the session is told to finish.
std::vector<Http2Request> take_http2_requests(Connection& connection);

// A stream's answer, made on a worker, back on the loop, with the place in
// the descriptor budget taken for its file.
void answer_http2_stream(Connection& connection, std::int32_t stream_id, Response response,
                         DescriptorShare descriptor, std::chrono::steady_clock::time_point now);

// Whether an HTTP/2 connection waits to read, to write.
bool http2_wants_read(const Connection& connection);

// One debug line when an HTTP/2 connection ends: what it carried.
void log_http2_end(const Connection& connection);
bool http2_wants_write(Connection& connection);

}  // namespace tolvar
