#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/clock.hpp"
#include "utils/media_types.hpp"

namespace tolvar {

// The four lines that describe a document, each without line end.
struct ResponseHeaders {
  std::string content_length;
  std::string etag;
  std::string last_modified;
  std::string content_type;
};

// Line end of every head line.
inline constexpr std::string_view crlf = "\r\n";

// Whether a request field (If-None-Match, If-Range) is exactly the strong tag
// the ETag line gives a document of this hash: the hash in double quotes.
inline bool is_quoted_tag(std::string_view field, std::string_view hash) {
  return field.size() == hash.size() + 2 && field.front() == '"' && field.back() == '"' &&
         field.substr(1, hash.size()) == hash;
}

// "Server: tolvar/2", "Date: <now>", "Connection: close", joined by CR LF,
// without a line end after the last line.
std::string get_base_headers(TimePoint now);
std::string get_base_headers();

// The document lines for a body of `content_length` bytes, the content type
// from the built-in table and then `media_types`; logs "File hash: <hash>"
// at debug.
ResponseHeaders get_response_headers(std::uint64_t content_length, TimePoint modified,
                                     std::string_view hash, std::string_view path,
                                     const MediaTypes& media_types);
// The same with the built-in table alone.
ResponseHeaders get_response_headers(std::uint64_t content_length, TimePoint modified,
                                     std::string_view hash, std::string_view path);

// The complete 304 head: status line, base block made at `now`, the given
// Last-Modified and ETag lines, then the empty line.
std::string make304(std::string last_modified, std::string etag, TimePoint now);
std::string make304(std::string last_modified, std::string etag);

}  // namespace tolvar
