/*
 * Chooses the body that goes with a settled status. select_body tries the document for 200 and
 * falls back to the 404 page; load_status_page tries the host's page file and falls back to the
 * built-in page. A pending tag or a shortage leaves either path as an exception, so neither is
 * mistaken for a missing file.
 */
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
    // The added part, such as "/404.html", is 9 characters, so 10 avoids a second allocation.
    path.reserve(resources.size() + 10);
    path.append(resources);
    path += '/';
    path += page_name(status);
    FileLoad page = load_file_data(path, source);
    if (page.tag_pending) throw TagPending{};
    if (page.data) return {status, std::move(*page.data), std::move(path)};
    // Other errors fall through to the built-in page, which keeps the requested status.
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
  // Written on success too, so callers must test the returned optional, not `error`.
  error = document.error;
  return std::move(document.data);
}

SelectedBody select_body(std::uint16_t status, std::string document_path,
                         std::string_view resources, const DocumentSource& source) {
  if (status != 200) return load_status_page(status, resources, source);
  int error = 0;
  std::optional<FileData> document = load_document(document_path, source, error);
  // The path is moved from only on success; the warning below still needs it.
  if (document) return {200, std::move(*document), std::move(document_path)};
  log_warning(
      [&] { return "Requested document not found: " + escape_client_text_for_log(document_path); });
  return load_status_page(404, resources, source);
}

}  // namespace tolvar
