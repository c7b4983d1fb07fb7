/*
 * Writes the fields of a stream out as one text buffer, an HTTP/1.1 style head followed by a short
 * request line, and fills a request with views into that buffer. Positions are recorded as offsets
 * while the text grows and become views only after the last append. The result holds the buffer
 * together with the views, so they stay valid as long as its storage does.
 */
#include "http/field_request.hpp"

#include <memory>
#include <string>

#include "lib/ascii.hpp"
#include "lib/utf8.hpp"

namespace tolvar {

SharedRequest make_field_request(const FieldRequest& stream, HttpVersion version, bool decode) {
  constexpr std::string_view crlf = "\r\n";
  constexpr std::string_view separator = ": ";
  // CONNECT names an authority instead of a path.
  const std::string_view target = stream.path.empty() ? stream.authority : stream.path;
  // The authority wins over the client's own host field. If both are empty, no Host line is
  // written and requested_host stays empty.
  const std::string_view host = stream.authority.empty() ? stream.host : stream.authority;
  std::size_t size = 2 * stream.method.size() + target.size() + stream.path.size() + 16;
  for (const HeaderField& field : stream.fields) {
    size += field.name.size() + field.value.size() + separator.size() + crlf.size();
  }
  auto storage = std::make_shared<std::string>();
  std::string& text = *storage;
  text.reserve(size + host.size() + 16);
  // Where each view of the request will start, and its length: the text may
  // move while it grows.
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  const auto append = [&text, decode](std::string_view piece) {
    const std::size_t at = text.size();
    if (decode && !is_valid_utf8(piece)) {
      text.append(decode_utf8_with_replacement(piece));
    } else {
      text.append(piece);
    }
    // The length is measured in the text, not taken from the piece, because replacement can change
    // the number of bytes.
    return Span{at, text.size() - at};
  };
  const Span method = append(stream.method);
  append(" ");
  const Span target_span = append(target);
  append(" HTTP/1.1");
  append(crlf);
  Span host_span;
  if (!host.empty()) {
    append("Host");
    append(separator);
    host_span = append(host);
    append(crlf);
  }
  // The index returned here is the slot in the fields array below, so the order of names must
  // match the assignments to the request at the end. The comparison is exact, so only lower-case
  // names are found.
  const auto wanted = [](std::string_view name) -> int {
    static constexpr std::string_view names[] = {
        "if-modified-since", "if-none-match",   "authorization", "range",
        "if-range",          "accept-encoding", "referer",       "user-agent"};
    for (int i = 0; i < 8; ++i) {
      if (name == names[i]) return i;
    }
    return -1;
  };
  Span fields[8];
  bool cookie_written = false;
  for (const HeaderField& field : stream.fields) {
    if (field.name == "cookie") {
      // HTTP/2 and HTTP/3 may split the cookie into crumbs; HTTP/1.1 has
      // one line.
      if (cookie_written) continue;
      // The first crumb writes the line for all of them and later ones are skipped: "a=1" and
      // "b=2" become "cookie: a=1; b=2" at the place of the first.
      cookie_written = true;
      append("cookie");
      append(separator);
      bool first = true;
      for (const HeaderField& crumb : stream.fields) {
        if (crumb.name != "cookie") continue;
        if (!first) append("; ");
        append(crumb.value);
        first = false;
      }
      append(crlf);
      continue;
    }
    append(field.name);
    append(separator);
    const Span value = append(field.value);
    // A repeated field overwrites the span of the earlier one, though both lines stay in the text.
    if (const int index = wanted(field.name); index >= 0) fields[index] = value;
    append(crlf);
  }
  append(crlf);
  const std::size_t head_size = text.size();
  // This part lies behind head_size, so request.text leaves it out and only request_line covers
  // it.
  const Span line_start = append(stream.method);
  append(" ");
  const Span path = append(stream.path);

  SharedRequest shared;
  // No append may follow this line: a reallocation would leave the views dangling.
  const std::string_view all = text;
  // A field that never came has a zero span and so yields an empty view.
  const auto view = [all](Span span) { return trim_blanks(all.substr(span.at, span.size)); };
  Request& request = shared.request;
  request.text = all.substr(0, head_size);
  request.request_line = all.substr(line_start.at, path.at + path.size - line_start.at);
  request.method = all.substr(method.at, method.size);
  request.target = is_document_method(request.method) || request.method == "POST"
                       ? all.substr(target_span.at, target_span.size)
                       : std::string_view();
  request.version = version;
  request.requested_host = view(host_span);
  request.if_modified_since = view(fields[0]);
  request.if_none_match = view(fields[1]);
  request.authorization = view(fields[2]);
  request.range = view(fields[3]);
  request.if_range = view(fields[4]);
  request.accept_encoding = view(fields[5]);
  request.referer = view(fields[6]);
  request.user_agent = view(fields[7]);
  // Moving the pointer leaves the string itself in place, so the views set above still point at
  // its bytes.
  shared.storage = std::move(storage);
  return shared;
}

}  // namespace tolvar
