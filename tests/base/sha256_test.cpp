/*
 * Checks the SHA-256 hasher against published digests and the reader of hex digests against good
 * and bad text. The hasher is driven in its full order: create, any number of updates, finish,
 * then to_hex for the comparison. Creating, updating and finishing each return a result that can
 * hold an error, so each is asserted before its value is used.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorun {
namespace {

// The span borrows the characters of `text` and copies nothing, so it must be used while they
// still exist.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Digests from FIPS 180-2 and the NIST example values, fed in pieces of
// every size the table names, so that piece boundaries cannot matter.
TEST(Sha256, MatchesTheStandardsVectors) {
  const std::string million_a(1'000'000, 'a');
  const struct {
    std::string name;
    std::string input;
    std::string hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million_a", million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // SHA-256 works on blocks of 64 bytes. Pieces of 63 end at a shifting place within a block,
    // while 4096 is exactly 64 blocks.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{4096}}) {
      if (piece == 1 && c.input.size() > 100'000) {
        continue;  // a million single-byte calls prove nothing more
      }
      // Each piece size starts with a hasher of its own, so no state carries over between runs.
      auto hasher = Sha256::create();
      ASSERT_TRUE(hasher.has_value()) << hasher.error().text();
      std::string_view rest = c.input;
      // For the empty row the loop body does not run, and finish is called without any update.
      while (!rest.empty()) {
        const std::string_view part = rest.substr(0, piece);
        ASSERT_TRUE(hasher->update(bytes_of(part)).has_value());
        // The last piece may be shorter than `piece`, so the part's own size is taken off.
        rest.remove_prefix(part.size());
      }
      auto digest = hasher->finish();
      ASSERT_TRUE(digest.has_value()) << digest.error().text();
      EXPECT_EQ(to_hex(*digest), c.hex) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(Sha256, HexTextReadsBackOnlyWhenItIsExactly64HexDigits) {
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const auto digest = parse_sha256_hex(hex);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(to_hex(*digest), hex);
  // Upper-case digits read as the same digest, though to_hex writes lower case.
  EXPECT_EQ(parse_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), digest);
  // Lengths 0, 63 and 65 come first, then texts of the right length 64 with a wrong character at
  // the start, at the end or throughout.
  for (const std::string& bad : {std::string(), hex.substr(1), hex + "0", "x" + hex.substr(1),
                                 hex.substr(0, 63) + " ", std::string(64, 'g')}) {
    EXPECT_FALSE(parse_sha256_hex(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pelorun
