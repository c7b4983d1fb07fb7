/*
 * Compares SHA-256 digests, as lowercase hex, with known values for inputs of different lengths.
 */
#include "lib/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  // The lengths matter for the padding, which needs at least 9 bytes: the 56-byte text spills into
  // a second 64-byte block, and a million bytes fill exactly 15625 blocks, so the padding takes a
  // block of its own.
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one_nul_byte", std::string(1, '\0'),
       "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {"million_a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tolvar
