/*
 * Builds the header lines of answers as text. The shorter overloads fill in what their caller
 * leaves out, the current time or an empty MediaTypes, and pass on to the full ones. Lines come
 * without a closing line end, so whoever joins them adds it, as make304 does around the base
 * block.
 */
#include "utils/headers.hpp"

#include "lib/log.hpp"
#include "utils/http_date.hpp"

namespace tolvar {

std::string get_base_headers(TimePoint now) {
  std::string block = "Server: tolvar/2";
  block += crlf;
  block += "Date: ";
  block += format_http_date(now);
  block += crlf;
  block += "Connection: close";
  return block;
}

std::string get_base_headers() {
  return get_base_headers(system_now());
}

ResponseHeaders get_response_headers(std::uint64_t content_length, TimePoint modified,
                                     std::string_view hash, std::string_view path) {
  // Static, so the empty table is built once and later calls share it.
  static const MediaTypes none;
  return get_response_headers(content_length, modified, hash, path, none);
}

ResponseHeaders get_response_headers(std::uint64_t content_length, TimePoint modified,
                                     std::string_view hash, std::string_view path,
                                     const MediaTypes& media_types) {
  ResponseHeaders headers;
  headers.content_length = "Content-Length: " + std::to_string(content_length);
  // The quotes belong to the tag: the hash abc gives "abc", the form is_quoted_tag accepts.
  headers.etag = "ETag: \"";
  headers.etag += hash;
  headers.etag += '"';
  log_debug([&] { return "File hash: " + std::string(hash); });
  headers.last_modified = "Last-Modified: " + format_http_date(modified);
  headers.content_type = "Content-Type: ";
  headers.content_type += get_content_type(path, media_types);
  return headers;
}

std::string make304(std::string last_modified, std::string etag, TimePoint now) {
  std::string head = "HTTP/1.1 304 Not Modified";
  head += crlf;
  head += get_base_headers(now);
  head += crlf;
  head += last_modified;
  head += crlf;
  head += etag;
  head += crlf;
  // Second line end in a row: the empty line that closes the head.
  head += crlf;
  return head;
}

std::string make304(std::string last_modified, std::string etag) {
  return make304(std::move(last_modified), std::move(etag), system_now());
}

}  // namespace tolvar
