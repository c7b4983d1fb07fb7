/*
 * Feeds accepted_codings one header value per row and compares the whole returned vector, so a
 * wrong order fails just like a missing or extra coding. A higher weight comes first, and equal
 * weights fall back to brotli, zstd, gzip. Rows share no state, so a new one needs only a name, a
 * value and the expected list.
 */
#include "site/content_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar {
namespace {

TEST(ContentEncoding, AcceptedCodingsBestFirst) {
  const std::vector<PrecompressedCoding> both = {brotli_coding, gzip_coding};
  // This is the tie order too. With "gzip;q=0.2, *;q=0.5" the star gives brotli and zstd 0.5 each
  // while gzip keeps its own 0.2, which yields the same list.
  const std::vector<PrecompressedCoding> all = {brotli_coding, zstd_coding, gzip_coding};
  // Only a weight can bring this order about: "br;q=0.5, gzip;q=0.8" does, while naming gzip first
  // at equal weights does not.
  const std::vector<PrecompressedCoding> gzip_first = {gzip_coding, brotli_coding};
  const std::vector<PrecompressedCoding> only_br = {brotli_coding};
  const std::vector<PrecompressedCoding> only_gzip = {gzip_coding};
  const std::vector<PrecompressedCoding> none;
  const struct {
    std::string name;
    std::string value;
    std::vector<PrecompressedCoding> expected;
  } cases[] = {
      {"empty", "", none},
      {"a browser's list", "gzip, deflate, br, zstd", all},
      {"a browser's list without zstd", "gzip, deflate, br", both},
      {"zstd alone", "zstd", {zstd_coding}},
      {"zstd before gzip at equal weight", "gzip, ZSTD", {zstd_coding, gzip_coding}},
      {"zstd after brotli at equal weight", "zstd;q=0.7, br;q=0.7", {brotli_coding, zstd_coding}},
      {"zstd first by weight",
       "br;q=0.5, zstd, gzip;q=0.9",
       {zstd_coding, gzip_coding, brotli_coding}},
      {"zstd refused", "zstd;q=0, br", only_br},
      {"gzip alone", "gzip", only_gzip},
      {"x-gzip is gzip", "x-gzip", only_gzip},
      {"names in any case", "GZip, BR", both},
      {"spaces and tabs around", " \tbr ;\tq=1 ,gzip ", both},
      {"a higher weight first", "br;q=0.5, gzip;q=0.8", gzip_first},
      {"equal weights: brotli first", "gzip;q=0.5, br;q=0.5", both},
      {"q=0 refuses", "br;q=0, gzip", only_gzip},
      {"q=0.000 refuses", "gzip;q=0.000, br", only_br},
      {"Q in capitals", "br;Q=0", none},
      {"the smallest weight accepts", "gzip;q=0.001", only_gzip},
      {"* accepts the unlisted", "*", all},
      {"* with a weight of its own", "gzip;q=0.2, *;q=0.5", all},
      {"a listed coding decides over *", "*, br;q=0, zstd;q=0", only_gzip},
      {"*;q=0 refuses the unlisted", "gzip, *;q=0", only_gzip},
      {"identity alone accepts none", "identity", none},
      {"a weight above one refuses", "br;q=1.5, gzip", only_gzip},
      {"a weight with four digits refuses", "br;q=0.5000, gzip", only_gzip},
      {"a weight that is no number refuses", "br;q=high, gzip;q=", none},
      {"other parameters are passed over", "br;level=5;q=0.9, gzip;q=1", gzip_first},
      {"deflate is not served", "deflate, compress", none},
      {"a name that only begins like one", "brotli, gzipped", none},
      {"the last of repeated entries counts", "br, br;q=0", none},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the trace names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted_codings(c.value), c.expected);
  }
}

}  // namespace
}  // namespace tolvar
