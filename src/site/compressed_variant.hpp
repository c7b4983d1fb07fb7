#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site/answer.hpp"
#include "store/file_data.hpp"
#include "store/variant_cache.hpp"

namespace tolvar {

// Whether a Content-Type value (parameters allowed) is one of `types`
// (lower case, without parameters); empty `types`: default_compress_types.
bool is_compressible_type(std::string_view content_type, const std::vector<std::string>& types);

// The compressed variant that answers for the document `record` (of at
// least min_compressed_document_bytes) instead of its bytes, with its
// coding in `coding`: the client's best accepted coding when its variant is
// kept, made at once on a thread that may wait for a document up to
// inline_compress_bytes, and else queued to be made in the background;
// meanwhile a variant kept in another accepted coding answers, or none.
// The variant's tag is "<tag>-<coding>". A request whose If-None-Match is
// that tag gets a record without bytes, enough for its 304, whether the
// variant is kept or not. nullopt: the document is sent as it is.
std::optional<FileData> compressed_variant(const FileData& record, const std::string& path,
                                           std::string_view accept_encoding,
                                           std::string_view if_none_match, VariantCache& variants,
                                           const DocumentSource& source, std::string_view& coding);

}  // namespace tolvar
