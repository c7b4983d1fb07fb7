/*
 * Round-trips data through compress_bytes and a decoder for brotli, gzip and zstd, and checks when
 * each direction must give up. Compression is decoded by the separate test::decode, while
 * decode_bytes is tested on its own with damaged, foreign and oversized streams. Two generated
 * inputs, one repetitive and one noisy, make the results repeatable.
 */
#include "lib/compression.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "support/decoding.hpp"

namespace tolvar {
namespace {

// Text that compresses well, long enough to take several input pieces.
std::string sample_text() {
  // Comes to just under a million bytes, with only the line number changing from line to line.
  std::string text;
  for (int line = 0; line < 20'000; ++line) {
    text += "<p class=\"row\">line " + std::to_string(line) + " of the sample page</p>\n";
  }
  return text;
}

// Bytes that do not compress: a simple generator's output.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  // Fixed, so every run sees the same bytes, and not zero, since shifts and exclusive-ors would
  // keep a zero state at zero forever.
  std::uint32_t state = 2463534242U;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xFF);
  }
  return bytes;
}

TEST(Compression, EveryCodingAndEffortDecodesToTheInput) {
  const std::string text = sample_text();
  // Pins the level that each coding uses for each effort; the same level then drives the
  // compression below.
  const struct {
    std::string_view coding;
    CompressionEffort effort;
    int level;
  } cases[] = {
      {brotli_name, CompressionEffort::fast, 5}, {brotli_name, CompressionEffort::best, 11},
      {gzip_name, CompressionEffort::fast, 6},   {gzip_name, CompressionEffort::best, 9},
      {zstd_name, CompressionEffort::fast, 3},   {zstd_name, CompressionEffort::best, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.coding) + " level " + std::to_string(c.level));
    EXPECT_EQ(compression_level(c.coding, c.effort), c.level);
    // The one-byte and empty inputs make sure that a stream is produced even when there is almost
    // nothing to compress.
    for (const std::string& input : {text, std::string("a"), std::string()}) {
      const std::optional<std::string> encoded = compress_bytes(input, c.coding, c.level);
      ASSERT_TRUE(encoded.has_value());
      EXPECT_EQ(test::decode(*encoded, c.coding), input);
    }
    const std::optional<std::string> encoded = compress_bytes(text, c.coding, c.level);
    // The size is bounded only for the long text, as a stream's own framing can outweigh a tiny
    // input.
    EXPECT_LT(encoded->size(), text.size() / 5);
  }
}

TEST(Compression, RefusesWhatItCannotMake) {
  // Already set before the call, so the outcome does not depend on timing between threads.
  std::atomic<bool> stopping{true};
  const std::string text = sample_text();
  EXPECT_EQ(compress_bytes(text, "deflate", 6), std::nullopt);
  EXPECT_EQ(compress_bytes(text, "", 6), std::nullopt);
  for (const std::string_view coding : {brotli_name, gzip_name, zstd_name}) {
    SCOPED_TRACE(coding);
    // A stop ends the run without a result.
    EXPECT_EQ(compress_bytes(text, coding, 1, &stopping), std::nullopt);
    // Incompressible bytes still come out whole and decodable.
    const std::string random = noise(200'000);
    // Runs without the stop flag, which would otherwise end this call too.
    const std::optional<std::string> encoded = compress_bytes(random, coding, 1);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(test::decode(*encoded, coding), random);
  }
}

// decode_bytes into one text: nullopt when it refuses.
std::optional<std::string> decoded(std::string_view bytes, std::string_view coding,
                                   std::size_t max_output) {
  std::string out;
  std::size_t pieces = 0;
  // Each piece is copied into out during the call, so nothing relies on its bytes lasting beyond
  // the callback.
  if (!decode_bytes(bytes, coding, max_output, [&](std::string_view piece) {
        out += piece;
        ++pieces;
      })) {
    // Drops whatever was gathered before the refusal, so a partial result cannot pass for a whole
    // one.
    return std::nullopt;
  }
  // Large output comes in pieces, never held whole by the decoder.
  if (out.size() > 1024 * 1024) {
    EXPECT_GT(pieces, 1U);
  }
  return out;
}

TEST(Compression, DecodesWholeStreamsOnlyWithinTheBound) {
  const std::string text = sample_text();
  for (const std::string_view coding : {brotli_name, gzip_name, zstd_name}) {
    SCOPED_TRACE(coding);
    const std::string encoded = *compress_bytes(text, coding, 3);
    // The bound is inclusive: text.size() is enough and one byte less is refused. An empty
    // document still has a stream of some bytes and decodes under a bound of 0, whereas no bytes
    // at all is a refusal.
    const struct {
      std::string name;
      std::string bytes;
      std::size_t max_output;
      // True only when the stream is complete, of the named coding, within the bound and followed
      // by nothing.
      bool whole;
    } cases[] = {
        {"the stream", encoded, text.size(), true},
        {"an empty document's stream", *compress_bytes("", coding, 3), 0, true},
        {"over the bound by a byte", encoded, text.size() - 1, false},
        {"cut short", encoded.substr(0, encoded.size() - 4), text.size(), false},
        {"with bytes after it", encoded + "xyz", text.size(), false},
        {"another coding's stream",
         *compress_bytes(text, coding == gzip_name ? zstd_name : gzip_name, 3), text.size(), false},
        {"no bytes at all", "", text.size(), false},
        {"the text itself", text.substr(0, 1000), text.size(), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::optional<std::string> result = decoded(c.bytes, coding, c.max_output);
      EXPECT_EQ(result.has_value(), c.whole);
      // A bound of 0 marks the empty document, whose result is not text.
      if (c.whole && c.max_output > 0) {
        EXPECT_EQ(result, text);
      }
    }
  }
  EXPECT_EQ(decoded("abc", "deflate", 100), std::nullopt);
  // A bomb: a few KiB that would decode to a GiB stop at the bound.
  const std::string zeros(64 * 1024 * 1024, '\0');
  // 64 MiB of zeros must shrink to under 64 KiB, more than a thousandfold, so the small input says
  // nothing about the output.
  const std::string bomb = *compress_bytes(zeros, zstd_name, 3);
  EXPECT_LT(bomb.size(), 64U * 1024);
  // The bound of 1 MiB is a 64th of the full output, and passing it gives a refusal, not a
  // shortened text.
  EXPECT_EQ(decoded(bomb, zstd_name, 1024 * 1024), std::nullopt);
}

}  // namespace
}  // namespace tolvar
