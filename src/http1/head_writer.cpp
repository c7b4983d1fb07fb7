/*
 * Serialises an answer's status and fields into one HTTP/1.1 head and inserts the Connection line
 * among them. write_head first asks connection_line_at for the place of that line, then sums the
 * exact length, then appends in the same order.
 */
#include "http1/head_writer.hpp"

#include <optional>
#include <vector>

#include "http/status.hpp"
#include "site/answer.hpp"

namespace tolvar {

namespace {

// Where the connection's own line stands among an answer's fields: after
// Date, the server's last field of every answer; without one, after
// Server; without either, first.
std::size_t connection_line_at(const std::vector<HeaderField>& fields) {
  std::optional<std::size_t> after;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A Date ends the search at once, while a Server is only remembered, since a Date may still
    // follow. Names are compared with exact letter case.
    if (fields[i].name == "Date") return i + 1;
    if (fields[i].name == "Server" && !after) after = i + 1;
  }
  return after.value_or(0);
}

}  // namespace

std::string write_head(const Response& response, Persistence persistence) {
  constexpr std::string_view version = "HTTP/1.1 ";
  constexpr std::string_view separator = ": ";
  constexpr std::string_view connection_name = "Connection";
  const std::string_view connection =
      persistence == Persistence::keep_alive ? "keep-alive" : "close";
  const std::string_view status = status_text(response.status);
  const std::size_t connection_at = connection_line_at(response.fields);
  // One allocation for the whole head.
  std::size_t size = version.size() + status.size() + 3 * crlf.size() + connection_name.size() +
                     separator.size() + connection.size();
  // The three CR LF counted above end the status line, the Connection line and the head itself.
  for (const HeaderField& field : response.fields) {
    size += field.name.size() + separator.size() + field.value.size() + crlf.size();
  }
  std::string head;
  head.reserve(size);
  head.append(version);
  head.append(status);
  head.append(crlf);
  // Runs one step past the last field, because the Connection line may belong after it: with
  // Server and Date alone, connection_at is 2, and the break below comes before fields[2] would be
  // read.
  for (std::size_t i = 0; i <= response.fields.size(); ++i) {
    if (i == connection_at) {
      head.append(connection_name);
      head.append(separator);
      head.append(connection);
      head.append(crlf);
    }
    if (i == response.fields.size()) break;
    const HeaderField& field = response.fields[i];
    head.append(field.name);
    head.append(separator);
    head.append(field.value);
    head.append(crlf);
  }
  head.append(crlf);
  return head;
}

}  // namespace tolvar
