#include "site/answer.hpp"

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
  static const MediaTypes none;
  return get_response_headers(content_length, modified, hash, path, none);
}

ResponseHeaders get_response_headers(std::uint64_t content_length, TimePoint modified,
                                     std::string_view hash, std::string_view path,
                                     const MediaTypes& media_types) {
  ResponseHeaders headers;
  headers.content_length = {"Content-Length", std::to_string(content_length)};
  headers.etag.name = "ETag";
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
  Response response{304, get_base_headers(now), {}};
  response.fields.push_back(std::move(last_modified));
  response.fields.push_back(std::move(etag));
  return response;
}

Response make304(HeaderField last_modified, HeaderField etag) {
  return make304(std::move(last_modified), std::move(etag), system_now());
}

Response make_full_response(std::uint16_t status, std::vector<HeaderField> base_headers,
                            ResponseHeaders lines, std::optional<HeaderField> extra) {
  Response response{status, std::move(base_headers), {}};
  std::vector<HeaderField>& fields = response.fields;
  fields.push_back(std::move(lines.content_length));
  fields.push_back(std::move(lines.etag));
  fields.push_back(std::move(lines.last_modified));
  fields.push_back(std::move(lines.content_type));
  if (extra) fields.push_back(std::move(*extra));
  return response;
}

Response make_unsatisfiable_response(std::vector<HeaderField> base_headers, std::uint64_t length) {
  Response response{416, std::move(base_headers), {}};
  response.fields.push_back({"Content-Length", "0"});
  response.fields.push_back({"Content-Range", "bytes */" + std::to_string(length)});
  return response;
}

Response get_redirect_response(bool permanent, std::string location,
                               std::vector<HeaderField> base_headers) {
  Response response{permanent ? std::uint16_t{301} : std::uint16_t{302}, {}, {}};
  response.fields.reserve(base_headers.size() + 1);
  response.fields.push_back({"Location", std::move(location)});
  for (HeaderField& field : base_headers) response.fields.push_back(std::move(field));
  return response;
}

void add_document_fields(Response& response, std::string_view coding, bool precompressed,
                         const HeaderRule* rule) {
  const bool full = response.status == 200 || response.status == 206;
  if (!coding.empty() && full) response.fields.push_back({"Content-Encoding", std::string(coding)});
  if (precompressed) response.fields.push_back({"Vary", "Accept-Encoding"});
  if (rule != nullptr && (full || response.status == 304)) {
    for (const auto& [name, value] : rule->set) response.fields.push_back({name, value});
  }
}

Response fixed_answer(std::uint16_t status) {
  const std::string_view page =
      status == 503 ? "503 Service Unavailable - Tolvar 2" : "400 Bad Request - Tolvar 2";
  return Response{status == 503 ? std::uint16_t{503} : std::uint16_t{400},
                  {{"Server", "tolvar/2"}, {"Content-Length", std::to_string(page.size())}},
                  std::string(page)};
}

}  // namespace tolvar
