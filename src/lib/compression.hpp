#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// The content codings the server can make itself, by their names in
// Content-Encoding.
inline constexpr std::string_view brotli_name = "br";
inline constexpr std::string_view gzip_name = "gzip";
inline constexpr std::string_view zstd_name = "zstd";

// How hard a coding works: `fast` for a variant made while a request waits,
// `best` for one made in the background, where only the bytes saved count.
enum class CompressionEffort { fast, best };

// The level of each library for an effort: brotli 5 or 11, gzip 6 or 9,
// zstd 3 or 19.
int compression_level(std::string_view coding, CompressionEffort effort);

// `bytes` encoded in `coding` ("br", "gzip" or "zstd") at `level`, fed to the
// library in pieces so that `stopping`, when set, ends a long run early.
// nullopt for an unknown coding, a failure of the library or a stop.
std::optional<std::string> compress_bytes(std::string_view bytes, std::string_view coding,
                                          int level, const std::atomic<bool>* stopping = nullptr);

// Decodes `bytes` of `coding` ("br", "gzip" or "zstd"), handing the decoded
// bytes to `sink` in pieces as they come, so that a large document is never
// held whole. False when the bytes are not one whole stream of the coding
// (broken, cut short, followed by more) or decode to more than `max_output`
// bytes; the sink may have had part of the output by then.
bool decode_bytes(std::string_view bytes, std::string_view coding, std::size_t max_output,
                  const std::function<void(std::string_view piece)>& sink);

}  // namespace tolvar
