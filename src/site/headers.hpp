#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "http/entity_tag.hpp"
#include "http/media_types.hpp"
#include "http/response.hpp"
#include "lib/clock.hpp"

namespace tolvar {

// The four fields that describe a document.
struct ResponseHeaders {
  HeaderField content_length;
  HeaderField etag;
  HeaderField last_modified;
  HeaderField content_type;
};

// Line end of every head line.
inline constexpr std::string_view crlf = "\r\n";

// The fields every answer starts with: Server "tolvar/2", Date <now> (the
// connection's own fields are its writer's).
std::vector<HeaderField> get_base_headers(TimePoint now);
std::vector<HeaderField> get_base_headers();

// The document fields for a body of `content_length` bytes, the content type
// from the built-in table and then `media_types`; logs "File hash: <hash>"
// at debug.
ResponseHeaders get_response_headers(std::uint64_t content_length, TimePoint modified,
                                     std::string_view hash, std::string_view path,
                                     const MediaTypes& media_types);
// The same with the built-in table alone.
ResponseHeaders get_response_headers(std::uint64_t content_length, TimePoint modified,
                                     std::string_view hash, std::string_view path);

// The complete 304 answer: the base fields made at `now`, then the given
// Last-Modified and ETag fields; no body.
Response make304(HeaderField last_modified, HeaderField etag, TimePoint now);
Response make304(HeaderField last_modified, HeaderField etag);

}  // namespace tolvar
