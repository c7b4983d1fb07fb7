#include "site/compressed_variant.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "config/config.hpp"
#include "lib/ascii.hpp"
#include "lib/limits.hpp"
#include "site/content_encoding.hpp"

namespace tolvar {

namespace {

// The bytes of the record's body: the bytes a loop's round already read,
// or its file's slice read now. nullopt when the file cannot be read whole
// (it shrank).
std::optional<std::string> read_record(const FileData& record, const FileSystem& files) {
  if (const auto* bytes = std::get_if<std::string>(&record.content)) return *bytes;
  const auto& slice = std::get<FileSlice>(record.content);
  std::string bytes(static_cast<std::size_t>(slice.length), '\0');
  std::size_t done = 0;
  // Every turn reads at least a byte, or ends the reading.
  while (done < bytes.size()) {
    int error = 0;
    const long count =
        files.read_at(slice.file.get(), std::span(bytes).subspan(done), slice.offset + done, error);
    if (count <= 0) return std::nullopt;
    done += static_cast<std::size_t>(count);
  }
  return bytes;
}

FileData variant_record(const FileData& record, std::string_view coding, bool best,
                        std::string bytes) {
  return FileData{std::move(bytes), record.modified, record.modified_truncated,
                  variant_tag(record.hash, coding, best)};
}

}  // namespace

bool is_compressible_type(std::string_view content_type, const std::vector<std::string>& types) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  type = type.substr(0, type.find_last_not_of(" \t") + 1);
  const auto matches = [&](std::string_view listed) { return equals_ignoring_case(type, listed); };
  if (types.empty()) {
    return std::any_of(default_compress_types.begin(), default_compress_types.end(), matches);
  }
  return std::any_of(types.begin(), types.end(), matches);
}

std::optional<FileData> compressed_variant(const FileData& record, const std::string& path,
                                           std::string_view accept_encoding,
                                           std::string_view if_none_match, VariantCache& variants,
                                           const DocumentSource& source, std::string_view& coding) {
  const std::uint64_t size = body_size(record.content);
  if (record.hash.empty() || size < min_compressed_document_bytes ||
      size > max_compressed_document_bytes) {
    return std::nullopt;
  }
  const std::vector<PrecompressedCoding> accepted = accepted_codings(accept_encoding);
  if (accepted.empty()) return std::nullopt;
  // The client's copy is current: its tag names the content and the coding
  // (and the level), so the variant's bytes are not needed for the 304.
  if (!if_none_match.empty()) {
    for (const PrecompressedCoding& candidate : accepted) {
      for (const bool best : {true, false}) {
        if (is_quoted_tag(if_none_match, variant_tag(record.hash, candidate.name, best))) {
          coding = candidate.name;
          return variant_record(record, candidate.name, best, {});
        }
      }
    }
  }
  const std::string_view best = accepted.front().name;
  std::string_view chosen = best;
  std::optional<KeptVariant> variant = variants.find(record.hash, best);
  if (!variant && source.may_wait && size <= inline_compress_bytes) {
    variant = variants.find_or_make(record.hash, best, CompressionEffort::fast,
                                    [&] { return read_record(record, source.files); });
  }
  // Made in the background at the best level: a missing variant, or one
  // made at the fast level while a request waited.
  if (!variant || !variant->best) variants.queue({path, record.hash, std::string(best)});
  for (std::size_t next = 1; !variant && next < accepted.size(); ++next) {
    chosen = accepted[next].name;
    variant = variants.find(record.hash, chosen);
  }
  // An empty variant: the document does not get smaller in that coding.
  if (!variant || variant->bytes.empty()) return std::nullopt;
  coding = chosen;
  return variant_record(record, chosen, variant->best, std::move(variant->bytes));
}

}  // namespace tolvar
