/*
 * Converts digests to and from hex text, independently of the platform's hashing.
 */
#include "base/sha256.h"

#include "base/hex.h"

namespace pelorun {

std::string to_hex(const Sha256Digest& digest) { return lower_hex_text(digest); }

std::optional<Sha256Digest> parse_sha256_hex(std::string_view text) {
  Sha256Digest digest{};
  if (text.size() != digest.size() * 2) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Two digits make one byte: "a3" gives 10 and 3, and 10 << 4 | 3 is 0xA3. A negative value
    // marks a non-digit.
    const int high = hex_digit_value(static_cast<unsigned char>(text[2 * i]));
    const int low = hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    digest[i] = static_cast<std::byte>(high << 4 | low);
  }
  return digest;
}

}  // namespace pelorun
