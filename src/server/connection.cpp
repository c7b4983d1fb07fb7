#include "server/connection.hpp"

#include <array>

#include "lib/limits.hpp"
#include "lib/log.hpp"
#include "server/plain_transport.hpp"
#include "server/request_handler.hpp"

namespace tolvar {

std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t search_from) {
  // The first line is the request line, whatever it holds; each line after
  // it starts behind a line feed.
  const std::size_t from = search_from < 2 ? 0 : search_from - 2;
  for (std::size_t at = bytes.find('\n', from); at != std::string_view::npos;
       at = bytes.find('\n', at + 1)) {
    const std::string_view rest = bytes.substr(at + 1);
    if (rest.starts_with('\n')) return at + 2;
    if (rest.starts_with("\r\n")) return at + 3;
  }
  return std::nullopt;
}

void serve_connection(Transport& transport, std::string_view default_port, Deadline deadline,
                      const RequestHandler& handler) {
  std::array<char, max_head_bytes> buffer;
  std::size_t received = 0;
  std::optional<std::size_t> head_end;
  while (received < buffer.size() && !head_end) {
    const ReadResult result = transport.read(std::span(buffer).subspan(received), deadline);
    if (result.status == ReadStatus::timed_out) {
      log_debug("Request head not complete in time, connection closed");
      return;
    }
    if (result.status == ReadStatus::failed) return;
    if (result.status == ReadStatus::closed) break;
    const std::size_t before = received;
    received += result.bytes;
    head_end = find_head_end(std::string_view(buffer.data(), received), before);
  }

  const std::string_view request(buffer.data(), received);
  Outgoing out(handler(request, default_port));

  const WriteStatus status = write_response(transport, out, write_stall_limit);
  if (!out.head_sent()) return;
  if (status != WriteStatus::done) {
    log_warning("Could not write buffer!");
    // A file that ended early leaves the client a body shorter than its
    // Content-Length; closing at once tells it the answer is broken.
    return;
  }
  log_debug("Write content successfull");

  // Input left unread (the rest of a head longer than the buffer, a request
  // body) would make the close send a reset, which can destroy the response
  // before the client has read it.
  const bool head_cut = !head_end && received == buffer.size();
  const bool bytes_after_head = head_end && *head_end < received;
  if (head_cut || bytes_after_head || transport.input_pending()) transport.linger_close();
}

void handle_connection(Socket connection) {
  const Deadline deadline = std::chrono::steady_clock::now() + head_deadline;
  PlainTransport transport(std::move(connection));
  serve_connection(transport, "80", deadline,
                   [](std::string_view bytes, std::string_view default_port) {
                     return handle_request(bytes, default_port);
                   });
}

}  // namespace tolvar
