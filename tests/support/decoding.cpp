/*
 * Picks one of three decoders by the coding's name, matched exactly; another name gives nullopt.
 * Each decoder unpacks in a single call into a buffer of the largest allowed size, then cuts the
 * buffer to the decoded length, so output that does not fit fails like a damaged stream.
 */
#include "support/decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>

namespace tolvar::test {

namespace {

// Decoded test data stays far below this; a stream that claims more is
// taken as broken.
constexpr std::size_t max_decoded_bytes = 8 * 1024 * 1024;

std::optional<std::string> decode_brotli(std::string_view bytes) {
  std::string out(max_decoded_bytes, '\0');
  std::size_t size = out.size();
  // The size goes in as the buffer's capacity and comes back as the decoded length.
  if (BrotliDecoderDecompress(bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> decode_gzip(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits plus 16: gzip only, not zlib's own wrapping.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  std::string out(max_decoded_bytes, '\0');
  // The cast is needed because next_in is not const by default; inflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  // Bytes after the end of the stream also count as broken, even a second gzip member.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  out.resize(out.size() - stream.avail_out);
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::string> decode_zstd(std::string_view bytes) {
  std::string out(max_decoded_bytes, '\0');
  const std::size_t size = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
  // Length and error code share one return value, so it must be tested before it is used as a
  // size.
  if (ZSTD_isError(size)) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::optional<std::string> decode(std::string_view bytes, std::string_view coding) {
  if (coding == "br") return decode_brotli(bytes);
  if (coding == "gzip") return decode_gzip(bytes);
  if (coding == "zstd") return decode_zstd(bytes);
  return std::nullopt;
}

}  // namespace tolvar::test
