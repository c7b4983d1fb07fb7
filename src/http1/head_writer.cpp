#include "http1/head_writer.hpp"

#include "http/status.hpp"
#include "site/headers.hpp"

namespace tolvar {

std::string write_head(const Response& response, Persistence persistence) {
  constexpr std::string_view version = "HTTP/1.1 ";
  constexpr std::string_view separator = ": ";
  constexpr std::string_view kept = "keep-alive";
  const std::string_view status = status_text(response.status);
  const auto value_of = [&](const HeaderField& field) -> std::string_view {
    if (persistence == Persistence::keep_alive && field.name == "Connection") return kept;
    return field.value;
  };
  // One allocation for the whole head.
  std::size_t size = version.size() + status.size() + 2 * crlf.size();
  for (const HeaderField& field : response.fields) {
    size += field.name.size() + separator.size() + value_of(field).size() + crlf.size();
  }
  std::string head;
  head.reserve(size);
  head.append(version);
  head.append(status);
  head.append(crlf);
  for (const HeaderField& field : response.fields) {
    head.append(field.name);
    head.append(separator);
    head.append(value_of(field));
    head.append(crlf);
  }
  head.append(crlf);
  return head;
}

}  // namespace tolvar
