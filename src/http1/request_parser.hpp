#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// What the handler reads from a request. Every field is a view into the
// request text given to parse_request and lives only as long as that text;
// a field stays empty when the request does not provide it.
struct ParsedRequest {
  std::string_view request_line;       // the first line, without its line end
  std::string_view method;             // first token of the request line
  std::string_view target;             // as sent: never decoded or normalised
  std::string_view requested_host;     // Host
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
};

// Reads the request line (the first line) and the header lines of the head,
// which end at the first line that is empty or holds only CR; lines after it
// are never read as headers. A line without a colon is skipped; one whose
// text before the first colon is not a token sets malformed_field_name (its
// field is not read). Field names match in any letter case; a value is
// the text after the colon without a trailing CR and without leading and
// trailing spaces and tabs; of repeated fields the last one wins. The target
// is the text between the first and the last space of the request line, for
// the methods GET, POST and HEAD only, and only when the last token begins
// with "HTTP/".
ParsedRequest parse_request(std::string_view text);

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
