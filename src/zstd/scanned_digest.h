#pragma once

#include <cstdint>
#include <cstddef>
#include <span>

namespace pelorun {

// What a scan saw of some bytes, for checking them when they are read again:
// XXH3 under a seed drawn afresh for each scan. It is cheap beside decoding,
// and whoever can write the payload meanwhile cannot compute it in advance
// to make changed bytes match.
struct ScannedDigest {
  std::uint64_t value = 0;
  std::uint64_t seed = 0;
  bool operator==(const ScannedDigest&) const = default;
};

// A seed from the system's random source (a fixed one where it has none).
[[nodiscard]] std::uint64_t draw_digest_seed();

// Takes in bytes in pieces and gives the digest of all of them.
class ScannedDigestHasher {
 public:
  explicit ScannedDigestHasher(std::uint64_t seed);

  // Starts again, with no bytes taken in.
  void reset();
  void update(std::span<const std::byte> bytes);
  [[nodiscard]] ScannedDigest digest() const;

 private:
  // The library's state, kept here so that hashing never allocates (a
  // decoding thread makes one per frame); copyable as plain bytes.
  static constexpr std::size_t state_size = 640;
  alignas(64) std::byte state_[state_size];
  std::uint64_t seed_;
};

}  // namespace pelorun
