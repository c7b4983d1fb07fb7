/*
 * Builds the header fields of an answer as name and value pairs. The base fields come from one
 * time value, so a caller that passes its own `now` gets a Date that agrees with the rest of its
 * answer; the overloads without a time read the system clock. The document fields are derived from
 * the size, time, hash and path handed in, and no file is opened here.
 */
#include "site/headers.hpp"

#include "http/http_date.hpp"
#include "log/log.hpp"

namespace tolvar {

namespace {

// The base fields, the document fields and one extra field at most: one
// allocation for the fields of any answer.
constexpr std::size_t usual_field_count = 8;

}  // namespace

std::vector<HeaderField> get_base_headers(TimePoint now) {
  std::vector<HeaderField> fields;
  fields.reserve(usual_field_count);
  fields.push_back({"Server", "tolvar/2"});
  fields.push_back({"Date", format_http_date(now)});
  return fields;
}

std::vector<HeaderField> get_base_headers() {
  return get_base_headers(system_now());
}

ResponseHeaders get_response_headers(std::uint64_t content_length, TimePoint modified,
                                     std::string_view hash, std::string_view path) {
  // Static because it stays empty and is only read: one table serves every call.
  static const MediaTypes none;
  return get_response_headers(content_length, modified, hash, path, none);
}

ResponseHeaders get_response_headers(std::uint64_t content_length, TimePoint modified,
                                     std::string_view hash, std::string_view path,
                                     const MediaTypes& media_types) {
  ResponseHeaders headers;
  headers.content_length = {"Content-Length", std::to_string(content_length)};
  headers.etag.name = "ETag";
  // Two more bytes for the quotes, which are part of the tag's value: the hash abc is sent as
  // "abc".
  headers.etag.value.reserve(hash.size() + 2);
  headers.etag.value += '"';
  headers.etag.value += hash;
  headers.etag.value += '"';
  log_debug([&] { return "File hash: " + std::string(hash); });
  headers.last_modified = {"Last-Modified", format_http_date(modified)};
  headers.content_type = {"Content-Type", std::string(get_content_type(path, media_types))};
  return headers;
}

Response make304(HeaderField last_modified, HeaderField etag, TimePoint now) {
  // The base fields bring their reserved room along, so the two fields pushed next fit without
  // another allocation.
  Response response{304, get_base_headers(now), {}};
  response.fields.push_back(std::move(last_modified));
  response.fields.push_back(std::move(etag));
  return response;
}

Response make304(HeaderField last_modified, HeaderField etag) {
  return make304(std::move(last_modified), std::move(etag), system_now());
}

}  // namespace tolvar
