#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// The protocol version a request came in.
enum class HttpVersion {
  other,  // an HTTP/1.x request line naming no version the server knows
  http_1_0,
  http_1_1,
  http_2,
  http_3,
};

// One request as the handler, the keep-alive rules and the access log read
// it, whichever protocol carried it: the HTTP/1.1 parser and the HTTP/2
// and HTTP/3 sessions each make one, and nothing is parsed twice. Every text is a view
// into `text`: the head as received (HTTP/1.1, decoded as UTF-8), or as an
// HTTP/1.1 client would have sent it (HTTP/2), which is what the log shows.
// A field stays empty when the request does not provide it.
struct Request {
  std::string_view text;
  std::string_view request_line;  // the first line, without its line end
  std::string_view method;        // first token of the request line
  std::string_view target;        // as sent: never decoded or normalised
  HttpVersion version = HttpVersion::other;
  std::string_view requested_host;     // Host (HTTP/2: :authority, else host)
  std::string_view if_modified_since;  // If-Modified-Since
  std::string_view if_none_match;      // If-None-Match
  std::string_view authorization;      // Authorization
  std::string_view range;              // Range
  std::string_view if_range;           // If-Range
  std::string_view accept_encoding;    // Accept-Encoding
  std::string_view referer;            // Referer
  std::string_view user_agent;         // User-Agent
  // A header line has a colon but no token before it (an empty name, a
  // blank, a control byte): a proxy in front may frame such a head another
  // way, so it is answered 400 and its connection is not kept.
  bool malformed_field_name = false;
  // What an HTTP/1.1 connection may be kept by: Connection tokens in any
  // letter case; a Content-Length other than 0 or any Transfer-Encoding
  // (a body follows); and whether every line of the head is framed exactly
  // as any proxy in front would frame it (no folded line, no line without a
  // colon or with a name that is no token, no NUL, no bare CR).
  bool connection_close = false;
  bool connection_keep_alive = false;
  bool announces_body = false;
  bool framed_exactly = true;
};

// A request with the text its views point into, for a request that travels
// without the connection that read it (an HTTP/2 stream's, on its way to a
// worker and, for the access log, back with its stream). Shared, so the
// views stay valid wherever a copy goes.
struct SharedRequest {
  std::shared_ptr<const std::string> storage;
  Request request;
};

// The request text as it may be logged: the values of the Authorization,
// Proxy-Authorization and Cookie lines of the head are left out (the field
// name, its colon and the line end stay). Lines after the head are kept.
// The result still needs escape_for_log.
std::string redact_request_text(std::string_view text);

// Where the head ends in `bytes`: the offset just after the first line after
// the request line that is empty or holds only CR (the end of "\n\n" or
// "\n\r\n"). The text before `search_from` - 2 is known to hold no end of
// head, so a caller that reads in pieces scans each byte about once.
std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t search_from = 0);

// The request as it may be logged: the head only (bytes after it are never
// logged), secrets left out (redact_request_text), then capped and escaped
// by escape_client_text_for_log: its first max_logged_request_bytes cut at a
// UTF-8 character boundary, escaped, with " ... (N more bytes)" after it
// when something was cut.
std::string loggable_request(std::string_view text);

// Whether a method token is exactly GET or HEAD, the methods that may be
// answered with a document.
bool is_document_method(std::string_view method);

}  // namespace tolvar
