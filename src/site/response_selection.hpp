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

}  // namespace tolvar
