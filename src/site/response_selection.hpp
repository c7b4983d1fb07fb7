#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"
#include "lib/clock.hpp"
#include "site/answer.hpp"
#include "store/file_data.hpp"

namespace tolvar {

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

// The page for 400, 401, 404 or 503: the host's own page file
// (resources + "/" + code + ".html"), or the built-in page made at the
// source's time (named code + ".html") when `resources` is empty or lacks a
// readable file. Throws ResourceShortage when the page file could not be
// opened for want of descriptors or memory (or its tag not read for a full
// hashing queue), TagPending when its tag must be read first.
SelectedBody load_status_page(std::uint16_t status, std::string_view resources,
                              const DocumentSource& source);

// The built-in page alone, for when files cannot be opened.
SelectedBody built_in_status_page(std::uint16_t status, TimePoint now);

// A document for a settled 200: its record, or nullopt with `error` (errno,
// EISDIR for a path that names no regular file) when it cannot be loaded.
// Throws ResourceShortage and TagPending as select_body does.
std::optional<FileData> load_document(const std::string& path, const DocumentSource& source,
                                      int& error);

// The body for a settled status: the document for 200, the status page
// otherwise. A document that cannot be loaded (missing, a directory, no
// permission) turns into 404, with the warning
// "Requested document not found: " and the path; one that cannot be opened
// for want of descriptors or memory throws ResourceShortage; one whose tag must
// be read first throws TagPending.
SelectedBody select_body(std::uint16_t status, std::string document_path,
                         std::string_view resources, const DocumentSource& source);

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
};

// The answer for a selected body. For a document (status 200): 304 when the
// client's copy is current (If-None-Match, then If-Modified-Since); else, for
// GET, a Range that If-Range lets apply gives 206 with the slice or 416;
// else 200. Status pages are answered in full; a 401 carries the challenge
// line last. HEAD and 304 answers carry no body (a document's file is closed
// with the record); HEAD ignores Range.
Response make_response(SelectedBody selected, const ResponseRequest& request, TimePoint now);

}  // namespace tolvar
