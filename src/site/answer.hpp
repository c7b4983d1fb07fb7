#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/entity_tag.hpp"
#include "http/media_types.hpp"
#include "http/response.hpp"
#include "lib/clock.hpp"
#include "site/header_rules.hpp"

namespace tolvar {

// The four fields that describe a document.
struct ResponseHeaders {
  HeaderField content_length;
  HeaderField etag;
  HeaderField last_modified;
  HeaderField content_type;
};

// The composition of every answer: the fields and bodies of documents,
// status pages, 304s, ranges, redirects and failures are put together here
// and nowhere else; a protocol's writer adds only its connection's own.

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

// A full answer without its body: the status, the base fields, the four
// document fields, then `extra` when given.
Response make_full_response(std::uint16_t status, std::vector<HeaderField> base_headers,
                            ResponseHeaders lines, std::optional<HeaderField> extra = {});

// The 416 answer for a document of `length` bytes.
Response make_unsatisfiable_response(std::vector<HeaderField> base_headers, std::uint64_t length);

// 301 (permanent) or 302 with Location <location> first, then the base
// fields; empty body. The location is used unchanged.
Response get_redirect_response(bool permanent, std::string location,
                               std::vector<HeaderField> base_headers);

// The fields a document's answer (200, 206 or 304) gets beyond the document
// fields: Content-Encoding with the coding of a precompressed sibling that
// answers instead (full answers only), Vary: Accept-Encoding on a host with
// precompressed files, then the fields of the header rule that matched the
// document (200, 206 and 304 only). Other answers get none of them.
void add_document_fields(Response& response, std::string_view coding, bool precompressed,
                         const HeaderRule* rule);

// The answer when nothing of the normal assembly works (no memory): 503 or
// 400 with the built-in page, Server and Content-Length alone.
Response fixed_answer(std::uint16_t status);

}  // namespace tolvar
