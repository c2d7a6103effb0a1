/*
 * Hashes bytes piece by piece with seeded XXH3, its state kept in the hasher's own byte array.
 * Each digest carries its seed, without which a second hashing could not be compared.
 */
#include "zstd/scanned_digest.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <exception>
#include <random>

namespace pelorun {

namespace {

static_assert(alignof(XXH3_state_t) <= 64);

XXH3_state_t* as_state(std::byte* bytes) { return reinterpret_cast<XXH3_state_t*>(bytes); }
const XXH3_state_t* as_state(const std::byte* bytes) { return reinterpret_cast<const XXH3_state_t*>(bytes); }

}  // namespace

std::uint64_t draw_digest_seed() {
  try {
    std::random_device device;
    // One draw fills the high 32 bits, the other the low.
    return std::uint64_t{device()} << 32 | device();
  } catch (const std::exception&) {
    // No random source: changed bytes are still noticed, unless made to
    // match this seed on purpose.
    return 0x9E3779B97F4A7C15;
  }
}

ScannedDigestHasher::ScannedDigestHasher(std::uint64_t seed) : state_{}, seed_(seed) {
  // A larger library state would be written past the array's end.
  static_assert(sizeof(XXH3_state_t) <= state_size);
  reset();
}

void ScannedDigestHasher::reset() { XXH3_64bits_reset_withSeed(as_state(state_), seed_); }

void ScannedDigestHasher::update(std::span<const std::byte> bytes) {
  XXH3_64bits_update(as_state(state_), bytes.data(), bytes.size());
}

// Leaves the state unchanged, so more bytes may follow.
ScannedDigest ScannedDigestHasher::digest() const {
  return ScannedDigest{.value = XXH3_64bits_digest(as_state(state_)), .seed = seed_};
}

}  // namespace pelorun
