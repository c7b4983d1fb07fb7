/*
 * Compresses and decodes whole buffers with the Brotli, zlib and zstd libraries, chosen by the
 * name of the coding. The three compressors share one loop: offer a piece of input, append what
 * comes out, and go on until the library says its stream is complete. They give up on a stop
 * request, a library error, a turn without progress or output beyond output_cap. The decoders loop
 * in the same way but hand each output piece to a sink, and succeed only when the stream ends
 * exactly where the input does.
 */
#include "lib/compression.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace tolvar {

namespace {

// Input handed to a library at a time: small enough that a stop is seen
// soon even at the slowest level, large enough to cost nothing.
constexpr std::size_t input_piece_bytes = 64 * 1024;
constexpr std::size_t output_piece_bytes = 64 * 1024;

// Relaxed order is enough, as the flag announces no other data. Without a flag the run cannot be
// stopped.
bool stopped(const std::atomic<bool>* stopping) {
  return stopping != nullptr && stopping->load(std::memory_order_relaxed);
}

// Output beyond this is not worth keeping (incompressible bytes grow a
// little in every coding); it also bounds the turns of the loops below,
// each of which takes input or gives output or gives up.
std::size_t output_cap(std::string_view bytes) {
  // For 8000 bytes this is 8000 + 1000 + 1024 = 10024; the constant leaves room for headers and
  // trailers when the input is tiny or empty.
  return bytes.size() + bytes.size() / 8 + 1024;
}

std::optional<std::string> compress_brotli(std::string_view bytes, int level,
                                           const std::atomic<bool>* stopping) {
  const std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!state) return std::nullopt;
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(level));
  // The parameter has 32 bits, so the size is capat 1 GiB before the cast; it is a hint and does
  // not limit the input.
  BrotliEncoderSetParameter(
      state.get(), BROTLI_PARAM_SIZE_HINT,
      static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1U << 30)));
  std::string out;
  std::string piece(output_piece_bytes, '\0');
  std::size_t offset = 0;
  for (;;) {
    if (stopped(stopping)) return std::nullopt;
    // An input of 150000 bytes is offered as 65536, 65536 and 18928. The offset moves only by what
    // the encoder took, so an untaken tail is offered again. Empty input is `last` on the first
    // turn and still yields a valid stream.
    const std::size_t take = std::min(input_piece_bytes, bytes.size() - offset);
    // Once true this stays true, since what remains only shrinks; a finish is therefore never
    // followed by an ordinary process call.
    const bool last = offset + take == bytes.size();
    std::size_t available_in = take;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data() + offset);
    std::size_t available_out = piece.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(piece.data());
    if (!BrotliEncoderCompressStream(state.get(),
                                     last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                                     &available_in, &next_in, &available_out, &next_out, nullptr)) {
      return std::nullopt;
    }
    const std::size_t taken = take - available_in;
    const std::size_t given = piece.size() - available_out;
    offset += taken;
    out.append(piece.data(), given);
    // All input can be taken while output is still pending inside the encoder, so the loop goes on
    // until that is drained too.
    if (last && available_in == 0 && BrotliEncoderIsFinished(state.get())) return out;
    // A turn that neither takes nor gives would repeat forever with the same arguments.
    if ((taken == 0 && given == 0) || out.size() > output_cap(bytes)) return std::nullopt;
  }
}

std::optional<std::string> compress_gzip(std::string_view bytes, int level,
                                         const std::atomic<bool>* stopping) {
  // The zeroed allocator fields make zlib use its default allocator; deflateInit2 reads them.
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // Owns only zlib's inner state, not the struct on the stack, and is set up after deflateInit2
  // succeeded, so every later return frees that state.
  const std::unique_ptr<z_stream, decltype(&deflateEnd)> owner(&stream, &deflateEnd);
  std::string out;
  std::string piece(output_piece_bytes, '\0');
  std::size_t offset = 0;
  for (;;) {
    if (stopped(stopping)) return std::nullopt;
    const std::size_t take = std::min(input_piece_bytes, bytes.size() - offset);
    const bool last = offset + take == bytes.size();
    // zlib may declare next_in without const, but deflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
    stream.avail_in = static_cast<uInt>(take);
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    const int result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is not fatal in zlib; it means no progress was possible, which the check at the
    // end of the turn catches.
    if (result == Z_STREAM_ERROR) return std::nullopt;
    const std::size_t taken = take - stream.avail_in;
    const std::size_t given = piece.size() - stream.avail_out;
    offset += taken;
    out.append(piece.data(), given);
    // Comes only after Z_FINISH, once all input is taken and the trailer is written out.
    if (result == Z_STREAM_END) return out;
    if ((taken == 0 && given == 0) || out.size() > output_cap(bytes)) return std::nullopt;
  }
}

std::optional<std::string> compress_zstd(std::string_view bytes, int level,
                                         const std::atomic<bool>* stopping) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                     &ZSTD_freeCCtx);
  if (!context) return std::nullopt;
  // The pledged size goes into the frame header, and zstd reports an error if the input turns out
  // to have another length. The checksum lets a decoder notice damaged content.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context.get(), bytes.size()))) {
    return std::nullopt;
  }
  std::string out;
  std::string piece(output_piece_bytes, '\0');
  std::size_t offset = 0;
  for (;;) {
    if (stopped(stopping)) return std::nullopt;
    const std::size_t take = std::min(input_piece_bytes, bytes.size() - offset);
    const bool last = offset + take == bytes.size();
    ZSTD_inBuffer input{bytes.data() + offset, take, 0};
    ZSTD_outBuffer output{piece.data(), piece.size(), 0};
    // With ZSTD_e_end the result is a lower bound of the bytes still to be flushed, and 0 means
    // the frame is complete. With ZSTD_e_continue it says nothing about completion, hence the test
    // of `last` below.
    const std::size_t left =
        ZSTD_compressStream2(context.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return std::nullopt;
    offset += input.pos;
    out.append(piece.data(), output.pos);
    if (last && input.pos == take && left == 0) return out;
    if ((input.pos == 0 && output.pos == 0) || out.size() > output_cap(bytes)) {
      return std::nullopt;
    }
  }
}

bool decode_brotli(std::string_view bytes, std::size_t max_output,
                   const std::function<void(std::string_view)>& sink) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return false;
  std::string piece(output_piece_bytes, '\0');
  // The whole input is offered at once; the decoder itself advances next_in and lowers
  // available_in across the turns.
  std::size_t available_in = bytes.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t total = 0;
  // Every turn gives output (bounded by max_output) or ends.
  for (;;) {
    std::size_t available_out = piece.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(piece.data());
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t given = piece.size() - available_out;
    total += given;
    // Checked before the sink is called, so the sink never gets more than max_output bytes in
    // total; the other two decoders keep the same order.
    if (total > max_output) return false;
    if (given > 0) sink(std::string_view(piece.data(), given));
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0;
    // As all input was offered at the start, a call for more input means the stream is cut short.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return false;
  }
}

bool decode_gzip(std::string_view bytes, std::size_t max_output,
                 const std::function<void(std::string_view)>& sink) {
  z_stream stream{};
  // 15 window bits plus 16: gzip only, not zlib's own wrapping.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
  const std::unique_ptr<z_stream, decltype(&inflateEnd)> owner(&stream, &inflateEnd);
  std::string piece(output_piece_bytes, '\0');
  std::size_t offset = 0;
  std::size_t total = 0;
  // Every turn takes input or gives output, or ends.
  for (;;) {
    // avail_in is narrower than size_t on 64-bit platforms; feeding pieces keeps the cast exact
    // for large inputs.
    const std::size_t take = std::min(input_piece_bytes, bytes.size() - offset);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
    stream.avail_in = static_cast<uInt>(take);
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    // A truncated stream ends here: with no input left and nothing to give, inflate returns
    // Z_BUF_ERROR.
    if (result != Z_OK && result != Z_STREAM_END) return false;
    const std::size_t taken = take - stream.avail_in;
    const std::size_t given = piece.size() - stream.avail_out;
    offset += taken;
    total += given;
    if (total > max_output) return false;
    if (given > 0) sink(std::string_view(piece.data(), given));
    // inflate stops after one gzip member, so a second member behind it leaves input over and
    // fails.
    if (result == Z_STREAM_END) return offset == bytes.size();
    if (taken == 0 && given == 0) return false;
  }
}

bool decode_zstd(std::string_view bytes, std::size_t max_output,
                 const std::function<void(std::string_view)>& sink) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                     &ZSTD_freeDCtx);
  if (!context) return false;
  std::string piece(output_piece_bytes, '\0');
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  std::size_t total = 0;
  // Every turn takes input or gives output, or ends.
  for (;;) {
    ZSTD_outBuffer output{piece.data(), piece.size(), 0};
    const std::size_t before = input.pos;
    const std::size_t left = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(left)) return false;
    total += output.pos;
    if (total > max_output) return false;
    if (output.pos > 0) sink(std::string_view(piece.data(), output.pos));
    // 0: a frame is complete; one frame is all a variant holds.
    if (left == 0) return input.pos == input.size;
    // With the input used up and the frame incomplete, nothing moves any more: the frame is cut
    // short.
    if (input.pos == before && output.pos == 0) return false;
  }
}

}  // namespace

// Any name other than brotli_name and zstd_name gets the gzip levels; compress_bytes is what
// refuses an unknown coding.
int compression_level(std::string_view coding, CompressionEffort effort) {
  const bool best = effort == CompressionEffort::best;
  if (coding == brotli_name) return best ? 11 : 5;
  if (coding == zstd_name) return best ? 19 : 3;
  return best ? 9 : 6;
}

// The level is on the scale of the coding, so it must be chosen for the same one: 19 works for
// zstd but makes deflateInit2 fail, which gives nullopt.
std::optional<std::string> compress_bytes(std::string_view bytes, std::string_view coding,
                                          int level, const std::atomic<bool>* stopping) {
  if (coding == brotli_name) return compress_brotli(bytes, level, stopping);
  if (coding == gzip_name) return compress_gzip(bytes, level, stopping);
  if (coding == zstd_name) return compress_zstd(bytes, level, stopping);
  return std::nullopt;
}

// Names are compared exactly, so "GZIP" counts as unknown and returns false without calling the
// sink.
bool decode_bytes(std::string_view bytes, std::string_view coding, std::size_t max_output,
                  const std::function<void(std::string_view piece)>& sink) {
  if (coding == brotli_name) return decode_brotli(bytes, max_output, sink);
  if (coding == gzip_name) return decode_gzip(bytes, max_output, sink);
  if (coding == zstd_name) return decode_zstd(bytes, max_output, sink);
  return false;
}

}  // namespace tolvar
