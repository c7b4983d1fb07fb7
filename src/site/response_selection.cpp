#include "site/response_selection.hpp"

#include <utility>

#include "http/byte_range.hpp"
#include "http/http_date.hpp"
#include "lib/log_escape.hpp"
#include "log/log.hpp"
#include "site/answer.hpp"
#include "site/status_page.hpp"

namespace tolvar {

namespace {

std::string page_name(std::uint16_t status) {
  return std::to_string(status) + ".html";
}

}  // namespace

SelectedBody built_in_status_page(std::uint16_t status, TimePoint now) {
  return {status, get_default_status_page(status, now), page_name(status)};
}

SelectedBody load_status_page(std::uint16_t status, std::string_view resources,
                              const DocumentSource& source) {
  if (!resources.empty()) {
    std::string path;
    path.reserve(resources.size() + 10);
    path.append(resources);
    path += '/';
    path += page_name(status);
    FileLoad page = load_file_data(path, source);
    if (page.tag_pending) throw TagPending{};
    if (page.data) return {status, std::move(*page.data), std::move(path)};
    if (is_shortage(page.error)) throw ResourceShortage{page.error};
  }
  return built_in_status_page(status, source.now);
}

std::optional<FileData> load_document(const std::string& path, const DocumentSource& source,
                                      int& error) {
  FileLoad document = load_file_data(path, source);
  if (document.tag_pending) throw TagPending{};
  // A shortage says nothing about the document: answering 404 would tell
  // clients and caches that it does not exist.
  if (!document.data && is_shortage(document.error)) throw ResourceShortage{document.error};
  error = document.error;
  return std::move(document.data);
}

SelectedBody select_body(std::uint16_t status, std::string document_path,
                         std::string_view resources, const DocumentSource& source) {
  if (status != 200) return load_status_page(status, resources, source);
  int error = 0;
  std::optional<FileData> document = load_document(document_path, source, error);
  if (document) return {200, std::move(*document), std::move(document_path)};
  log_warning(
      [&] { return "Requested document not found: " + escape_client_text_for_log(document_path); });
  return load_status_page(404, resources, source);
}

bool is_not_modified(std::string_view if_none_match, std::string_view if_modified_since,
                     const FileData& record) {
  if (!if_none_match.empty()) {
    return is_quoted_tag(if_none_match, record.hash);
  }
  if (if_modified_since.empty()) return false;
  const std::optional<std::chrono::sys_seconds> since = parse_http_date(if_modified_since);
  return since && *since >= record.modified_truncated;
}

namespace {

// The answer to a GET with a range the document can be asked for, or
// nullopt when the whole document is to be sent.
std::optional<Response> range_answer(FileData& record, std::string_view name,
                                     const ResponseRequest& request, TimePoint now,
                                     const MediaTypes& media_types) {
  if (request.range.empty() || request.head_only) return std::nullopt;
  // A document's body: its file, or its bytes when a loop's round read it
  // whole (a status page is never asked for in part).
  auto* const slice = std::get_if<FileSlice>(&record.content);
  auto* const bytes = std::get_if<std::string>(&record.content);
  if (slice == nullptr && record.hash.empty()) return std::nullopt;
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
  const std::uint64_t part = decision.last - decision.first + 1;
  HeaderField content_range{"Content-Range", "bytes " + std::to_string(decision.first) + "-" +
                                                 std::to_string(decision.last) + "/" +
                                                 std::to_string(length)};
  Response response = make_full_response(
      206, get_base_headers(now),
      get_response_headers(part, record.modified, record.hash, name, media_types),
      std::move(content_range));
  if (slice != nullptr) {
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
    if (is_not_modified(request.if_none_match, request.if_modified_since, record)) {
      ResponseHeaders lines = get_response_headers(body_size(record.content), record.modified,
                                                   record.hash, selected.name, media_types);
      return make304(std::move(lines.last_modified), std::move(lines.etag), now);
    }
    if (std::optional<Response> partial =
            range_answer(record, selected.name, request, now, media_types)) {
      return std::move(*partial);
    }
  }
  ResponseHeaders lines = get_response_headers(body_size(record.content), record.modified,
                                               record.hash, selected.name, media_types);
  std::optional<HeaderField> extra;
  if (selected.status == 401) {
    extra = HeaderField{std::string(challenge_name), std::string(challenge_value)};
  }
  Response response = make_full_response(selected.status, get_base_headers(now), std::move(lines),
                                         std::move(extra));
  if (!request.head_only) response.body = std::move(record.content);
  return response;
}

}  // namespace tolvar
