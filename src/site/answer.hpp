#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/media_types.hpp"
#include "http/response.hpp"
#include "lib/clock.hpp"
#include "site/header_rules.hpp"
#include "store/file_data.hpp"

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
                                     const MediaTypes& media_types,
                                     const MediaTypeOverrides* overrides = nullptr);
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
// fields: Content-Encoding with the coding of a precompressed sibling or a
// compressed variant that answers instead (full answers only), Vary:
// Accept-Encoding when the answer depends on it (`vary`), then the fields of the header rule that
// matched the document (200, 206 and 304 only, unless the rule is `always`).
void add_document_fields(Response& response, std::string_view coding, bool vary,
                         const HeaderRule* rule);

// The fields of the header rules that apply to an answer, after all others:
// the host's rule, then the rule shared by every host for the names the
// host's rule did not set. A document's 200, 206 or 304 (`document` true)
// takes every rule's fields; any other answer only those of `always` rules.
void add_rule_fields(Response& response, const HeaderRule* host_rule, const HeaderRule* shared_rule,
                     bool document);

// The answer when nothing of the normal assembly works (no memory): 503 or
// 400 with the built-in page, Server and Content-Length alone.
Response fixed_answer(std::uint16_t status);

// The extra field of every full 401 answer.
inline constexpr std::string_view challenge_name = "WWW-Authenticate";
inline constexpr std::string_view challenge_value = "Basic realm=User Visible Realm";

// What a full answer is made from: the status, the body record and the name
// whose extension picks the content type.
struct SelectedBody {
  std::uint16_t status;
  FileData record;
  std::string name;
};

// Whether a request field (If-None-Match, If-Range) is exactly the strong tag
// the ETag line gives a document of this hash: the hash in double quotes.
inline bool is_quoted_tag(std::string_view field, std::string_view hash) {
  return field.size() == hash.size() + 2 && field.front() == '"' && field.back() == '"' &&
         field.substr(1, hash.size()) == hash;
}

// Whether If-Range lets the range apply: absent, an entity tag equal to the
// document's (strong comparison: a weak tag never is), or an HTTP date equal
// to the Last-Modified second of a document changed at least one second
// before `now` (only then is the date a strong validator, RFC 9110 13.1.5).
bool if_range_allows(std::string_view if_range, std::string_view hash, TimePoint modified,
                     TimePoint now);

// Whether the client's copy is current. A non-empty If-None-Match decides
// alone: 304 only when it is exactly the quoted hash (a weak tag, a list or
// "*" never are). Otherwise If-Modified-Since, read strictly as an HTTP date,
// gives 304 when it is not earlier than the record's whole-second time.
bool is_not_modified(std::string_view if_none_match, std::string_view if_modified_since,
                     const FileData& record);

// Conditional fields, range and method of the request, as the last phase
// needs them, and the media-types table for content types.
struct ResponseRequest {
  std::string_view if_none_match;
  std::string_view if_modified_since;
  bool head_only;  // HEAD: the head a GET would get, with an empty body
  std::string_view range = {};
  std::string_view if_range = {};
  const MediaTypes* media_types = nullptr;  // null: the built-in table alone
  // Types the configuration sets, ahead of both tables; null: none.
  const MediaTypeOverrides* media_type_overrides = nullptr;
};

// The answer for a selected body. For a document (status 200): 304 when the
// client's copy is current (If-None-Match, then If-Modified-Since); else, for
// GET, a Range that If-Range lets apply gives 206 with the slice or 416;
// else 200. Status pages are answered in full; a 401 carries the challenge
// line last. HEAD and 304 answers carry no body (a document's file is closed
// with the record); HEAD ignores Range.
Response make_response(SelectedBody selected, const ResponseRequest& request, TimePoint now);

// The fields of a directory listing's answers beyond the base fields.
inline constexpr std::string_view listing_content_type = "text/html; charset=utf-8";
inline constexpr std::string_view listing_cache_control = "no-cache";

// The answer for a directory listing's page (made anew for every request,
// so its tag is the SHA-256 of its bytes and it has no Last-Modified): 304
// when If-None-Match is exactly that tag, else 200 with Content-Length,
// ETag, Content-Type and Cache-Control after the base fields, and the page
// unless the request is HEAD. Ranges and If-Modified-Since do not apply.
// Both carry "Cache-Control: no-cache", so a cache asks again each time.
Response make_listing_response(std::string page, const ResponseRequest& request, TimePoint now);

// The 429 answer to a client over its request rate: the page (the host's
// 429.html or the built-in one) as make_response makes it, then
// Retry-After with the whole seconds until the client may ask again.
Response make_too_many_requests(SelectedBody page, const ResponseRequest& request,
                                std::uint64_t retry_after_seconds, TimePoint now);

}  // namespace tolvar
