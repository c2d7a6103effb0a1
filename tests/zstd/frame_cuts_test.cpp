#include "zstd/frame_cuts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zstd/payload_frames.h"

namespace pelorun {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t block = 512;
constexpr std::size_t nominal = payload_frame_size;

// Bytes that never repeat a 512-byte block, with `copy` placed over them.
struct Placed {
  std::size_t at;
  std::size_t size;
  std::uint64_t seed;
};
std::string gathered(std::initializer_list<Placed> copies) {
  std::string bytes(payload_max_frame_size + payload_cut_reach, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  const auto fill = [&](std::size_t at, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      bytes[at + i] = static_cast<char>(state >> 56);
    }
  };
  fill(0, bytes.size());
  for (const Placed& copy : copies) {
    state = copy.seed;
    fill(copy.at, copy.size);
  }
  return bytes;
}

TEST(FrameCuts, CutsWhereTheFewestRepeatsArePartedFromTheirCopies) {
  const struct {
    const char* name;
    std::string bytes;
    std::size_t cut;
  } cases[] = {
      {"nothing repeats: the nominal size", gathered({}), payload_frame_size},
      // The nominal cut would part the second copy from the first; the
      // nearest cut that does not is right after the second.
      {"a file stored twice across the nominal cut",
       gathered({{nominal - 3 * MiB / 2 + 3 * block, MiB, 7}, {nominal + 9 * block, MiB, 7}}),
       nominal + MiB + 9 * block},
      {"... and the cut before the first copy is nearer",
       gathered({{nominal - MiB + 3 * block, MiB, 7}, {nominal + 9 * block, 3 * MiB, 7}}), nominal - MiB + 3 * block},
      {"copies further apart than the compressor looks: the nominal size",
       gathered({{nominal - payload_cut_reach - 2 * MiB, 4 * block, 7}, {nominal + 8 * block, 4 * block, 7}}),
       nominal},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(choose_frame_end(std::as_bytes(std::span(row.bytes))), row.cut);
  }
}

// A copy past the last cut allowed still counts, when there are bytes to
// look at; at the payload's end there are fewer.
TEST(FrameCuts, LooksAheadOnlyAsFarAsThereAreBytes) {
  // One repeat makes the cut just after it nearest; the other, whose second
  // copy lies past the last cut allowed, parts that one too.
  const std::string bytes = gathered({{nominal - MiB + 384 * block, block, 3},
                                      {nominal + 256 * block, block, 3},
                                      {nominal + 128 * block, block, 4},
                                      {payload_max_frame_size + block, block, 4}});
  const std::span<const std::byte> all = std::as_bytes(std::span(bytes));
  EXPECT_EQ(choose_frame_end(all), nominal - MiB + 384 * block);
  EXPECT_EQ(choose_frame_end(all.first(payload_max_frame_size + block)), nominal + 257 * block);
}

}  // namespace
}  // namespace pelorun
