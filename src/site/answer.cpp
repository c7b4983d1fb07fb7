/*
 * Composes responses as a status, a list of fields in a fixed order and a body. make_response
 * tries the outcomes in turn: a 304 for a current copy, then a 206 or 416 through range_answer,
 * then the full answer, with the smaller builders supplying the fields. The selected record is
 * consumed on the way, its content moved into the response, so sizes and tags are read from it
 * first. add_document_fields and add_rule_fields work on a response already put together, because
 * the rules look at the fields it has.
 */
#include "site/answer.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "http/byte_range.hpp"
#include "http/http_date.hpp"
#include "lib/ascii.hpp"
#include "lib/sha256.hpp"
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
                                     const MediaTypes& media_types,
                                     const MediaTypeOverrides* overrides) {
  ResponseHeaders headers;
  headers.content_length = {"Content-Length", std::to_string(content_length)};
  headers.etag.name = "ETag";
  headers.etag.value.reserve(hash.size() + 2);
  headers.etag.value += '"';
  headers.etag.value += hash;
  headers.etag.value += '"';
  log_debug([&] { return "File hash: " + std::string(hash); });
  headers.last_modified = {"Last-Modified", format_http_date(modified)};
  headers.content_type = {
      "Content-Type",
      std::string(overrides != nullptr ? get_content_type(path, media_types, *overrides)
                                       : get_content_type(path, media_types))};
  return headers;
}

Response make304(HeaderField last_modified, HeaderField etag, TimePoint now) {
  // Content-Length and Content-Type are left out: make_response builds all four document fields
  // and passes on just these two, so the tag is the one a 200 would carry.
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
  // The body stays empty here. Callers add it afterwards, or leave it out for HEAD, where
  // Content-Length still gives the size a GET would send.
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
  // Both arms are typed, since a choice between two plain int values would be a narrowing
  // conversion inside the braces.
  Response response{permanent ? std::uint16_t{301} : std::uint16_t{302}, {}, {}};
  response.fields.reserve(base_headers.size() + 1);
  response.fields.push_back({"Location", std::move(location)});
  for (HeaderField& field : base_headers) response.fields.push_back(std::move(field));
  return response;
}

void add_document_fields(Response& response, std::string_view coding, bool vary,
                         const HeaderRule* rule) {
  const bool full = response.status == 200 || response.status == 206;
  // A 304 has no body to describe, so it gets no Content-Encoding, whereas Vary is added whatever
  // the status.
  if (!coding.empty() && full) response.fields.push_back({"Content-Encoding", std::string(coding)});
  if (vary) response.fields.push_back({"Vary", "Accept-Encoding"});
  add_rule_fields(response, rule, nullptr, true);
}

void add_rule_fields(Response& response, const HeaderRule* host_rule, const HeaderRule* shared_rule,
                     bool document) {
  // The status matters as well as `document`: a 416 for a document's range counts as another
  // answer, so only `always` rules reach it.
  const bool document_answer =
      document && (response.status == 200 || response.status == 206 || response.status == 304);
  const auto applies = [&](const HeaderRule* rule) {
    return rule != nullptr && (document_answer || rule->always);
  };
  // A field the answer has already (Location of a redirect, Retry-After,
  // WWW-Authenticate, a listing's Cache-Control) is the server's own on
  // answers that are not a document's: a rule never repeats it there.
  const std::size_t own_fields = response.fields.size();
  // Looks at just the first own_fields entries, so fields added by the rules below are not taken
  // for the server's own. With three fields at the start and two from the host's rule, a shared
  // name is compared here with those three. The iterators are taken anew on each call because
  // push_back may reallocate.
  const auto answer_has = [&](std::string_view name) {
    return !document_answer &&
           std::any_of(
               response.fields.begin(),
               response.fields.begin() + static_cast<std::ptrdiff_t>(own_fields),
               [&](const HeaderField& field) { return equals_ignoring_case(field.name, name); });
  };
  const bool host_applies = applies(host_rule);
  if (host_applies) {
    for (const auto& [name, value] : host_rule->set) {
      if (!answer_has(name)) response.fields.push_back({name, value});
    }
  }
  if (!applies(shared_rule)) return;
  for (const auto& shared : shared_rule->set) {
    const std::string& name = shared.first;
    // A host rule that does not apply hides nothing: on a 404, an `always` shared rule still sets
    // a name that a host rule without `always` lists too.
    const bool set_by_host =
        host_applies &&
        std::any_of(host_rule->set.begin(), host_rule->set.end(),
                    [&](const auto& field) { return equals_ignoring_case(field.first, name); });
    if (!set_by_host && !answer_has(name)) response.fields.push_back({name, shared.second});
  }
}

Response fixed_answer(std::uint16_t status) {
  // Every status other than 503 comes out as 400, so the page and the status line cannot disagree.
  const std::string_view page =
      status == 503 ? "503 Service Unavailable - Tolvar 2" : "400 Bad Request - Tolvar 2";
  return Response{status == 503 ? std::uint16_t{503} : std::uint16_t{400},
                  {{"Server", "tolvar/2"}, {"Content-Length", std::to_string(page.size())}},
                  std::string(page)};
}

bool if_range_allows(std::string_view if_range, std::string_view hash, TimePoint modified,
                     TimePoint now) {
  if (if_range.empty()) return true;
  if (if_range.front() == '"') {
    // An empty hash would make a bare pair of quotes a match, so a document without a hash refuses
    // all tags.
    return !hash.empty() && is_quoted_tag(if_range, hash);
  }
  if (if_range.starts_with("W/")) return false;
  const std::optional<std::chrono::sys_seconds> date = parse_http_date(if_range);
  // HTTP dates hold whole seconds, so the file's time is floored before comparing. A file changed
  // at 12:00:00.7 matches the date 12:00:00, but at 12:00:01.5 only 0.8 seconds have passed and
  // the range is refused; from 12:00:01.7 it applies. A date that does not parse is refused too.
  return date && *date == std::chrono::floor<std::chrono::seconds>(modified) &&
         now - modified >= std::chrono::seconds(1);
}

bool is_not_modified(std::string_view if_none_match, std::string_view if_modified_since,
                     const FileData& record) {
  if (!if_none_match.empty()) {
    // Returned even when the tag differs, so a date sent along with it cannot turn a changed
    // document into a 304.
    return is_quoted_tag(if_none_match, record.hash);
  }
  if (if_modified_since.empty()) return false;
  const std::optional<std::chrono::sys_seconds> since = parse_http_date(if_modified_since);
  // Compared with the truncated time: a file changed at 10:00:00.4 is announced as 10:00:00, and
  // its full time would be later than the date the client sends back.
  return since && *since >= record.modified_truncated;
}

namespace {

// The answer to a GET with a range the document can be asked for, or
// nullopt when the whole document is to be sent.
std::optional<Response> range_answer(FileData& record, std::string_view name,
                                     const ResponseRequest& request, TimePoint now,
                                     const MediaTypes& media_types) {
  const MediaTypeOverrides* const overrides = request.media_type_overrides;
  if (request.range.empty() || request.head_only) return std::nullopt;
  // A document's body: its file, or its bytes when a loop's round read it
  // whole (a status page is never asked for in part).
  auto* const slice = std::get_if<FileSlice>(&record.content);
  auto* const bytes = std::get_if<std::string>(&record.content);
  if (slice == nullptr && record.hash.empty()) return std::nullopt;
  // Checked before the range itself, so a stale If-Range leads to the whole document and not to a
  // 416.
  if (!if_range_allows(request.if_range, record.hash, record.modified, now)) return std::nullopt;
  const std::uint64_t length = body_size(record.content);
  const RangeDecision decision = decide_range(request.range, length);
  switch (decision.kind) {
    case RangeDecision::Kind::whole:
      return std::nullopt;
    case RangeDecision::Kind::unsatisfiable:
      return make_unsatisfiable_response(get_base_headers(now), length);
    case RangeDecision::Kind::slice:
      break;
  }
  // Both ends are inclusive: 200-299 of a 1000-byte document is 299 - 200 + 1 = 100 bytes, sent
  // with "bytes 200-299/1000".
  const std::uint64_t part = decision.last - decision.first + 1;
  HeaderField content_range{"Content-Range", "bytes " + std::to_string(decision.first) + "-" +
                                                 std::to_string(decision.last) + "/" +
                                                 std::to_string(length)};
  Response response = make_full_response(
      206, get_base_headers(now),
      get_response_headers(part, record.modified, record.hash, name, media_types, overrides),
      std::move(content_range));
  if (slice != nullptr) {
    // Added and not assigned, so a slice that already begins inside its file stays relative to
    // that start. The record changes from here on, so a return of nullopt has to come earlier:
    // make_response then uses the record for the full answer.
    slice->offset += decision.first;
    slice->length = part;
    response.body = std::move(record.content);
  } else {
    response.body =
        bytes->substr(static_cast<std::size_t>(decision.first), static_cast<std::size_t>(part));
  }
  return response;
}

}  // namespace

Response make_response(SelectedBody selected, const ResponseRequest& request, TimePoint now) {
  static const MediaTypes built_in_only;
  const MediaTypes& media_types =
      request.media_types != nullptr ? *request.media_types : built_in_only;
  FileData& record = selected.record;
  // Only a document can be current in the client's cache or be asked for in
  // part: a status page is always sent in full (a 304 for a deleted document
  // would keep it alive).
  if (selected.status == 200) {
    // Asked before the range, so a client with a current copy gets a 304 even when it also sent
    // Range.
    if (is_not_modified(request.if_none_match, request.if_modified_since, record)) {
      ResponseHeaders lines =
          get_response_headers(body_size(record.content), record.modified, record.hash,
                               selected.name, media_types, request.media_type_overrides);
      return make304(std::move(lines.last_modified), std::move(lines.etag), now);
    }
    if (std::optional<Response> partial =
            range_answer(record, selected.name, request, now, media_types)) {
      return std::move(*partial);
    }
  }
  // Made while the record still holds its content: after the move below, body_size would no longer
  // measure it.
  ResponseHeaders lines =
      get_response_headers(body_size(record.content), record.modified, record.hash, selected.name,
                           media_types, request.media_type_overrides);
  std::optional<HeaderField> extra;
  if (selected.status == 401) {
    extra = HeaderField{std::string(challenge_name), std::string(challenge_value)};
  }
  Response response = make_full_response(selected.status, get_base_headers(now), std::move(lines),
                                         std::move(extra));
  if (!request.head_only) response.body = std::move(record.content);
  return response;
}

Response make_listing_response(std::string page, const ResponseRequest& request, TimePoint now) {
  // The tag comes from the page bytes alone, so an unchanged listing keeps its tag between
  // requests. HEAD needs the page as well, for the hash and the length.
  const std::string hash = sha256_hex(page);
  HeaderField etag{"ETag", "\"" + hash + "\""};
  HeaderField cache_control{"Cache-Control", std::string(listing_cache_control)};
  Response response{200, get_base_headers(now), {}};
  if (!request.if_none_match.empty() && is_quoted_tag(request.if_none_match, hash)) {
    response.status = 304;
    response.fields.push_back(std::move(etag));
    response.fields.push_back(std::move(cache_control));
    return response;
  }
  response.fields.push_back({"Content-Length", std::to_string(page.size())});
  response.fields.push_back(std::move(etag));
  response.fields.push_back({"Content-Type", std::string(listing_content_type)});
  response.fields.push_back(std::move(cache_control));
  if (!request.head_only) response.body = std::move(page);
  return response;
}

Response make_too_many_requests(SelectedBody page, const ResponseRequest& request,
                                std::uint64_t retry_after_seconds, TimePoint now) {
  // The status is taken from `page`; nothing here sets 429. With a status other than 200,
  // make_response skips the conditional fields and the range.
  Response response = make_response(std::move(page), request, now);
  response.fields.push_back({"Retry-After", std::to_string(retry_after_seconds)});
  return response;
}

}  // namespace tolvar
