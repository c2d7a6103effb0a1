#include "zstd/frame_cuts.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zstd/payload_frames.h"

namespace pelorun {

namespace {

constexpr std::size_t block_size = 512;

std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::size_t choose_frame_end(std::span<const std::byte> gathered) {
  const std::size_t first = payload_frame_size - payload_frame_slack;
  const std::size_t last = std::min(payload_max_frame_size, gathered.size()) / block_size * block_size;
  const std::size_t scan_end = std::min(last + payload_cut_reach, gathered.size());

  // A block repeating one at most payload_cut_reach before it is parted from
  // it by every cut after that one, up to and including its own start; each
  // cut counts the blocks it parts, from the nearest earlier copy of each.
  std::vector<long> changes((last - first) / block_size + 2, 0);
  std::unordered_map<std::uint64_t, std::size_t> latest;
  latest.reserve((scan_end - (first - payload_cut_reach)) / block_size);
  for (std::size_t at = first - payload_cut_reach; at + block_size <= scan_end; at += block_size) {
    const std::uint64_t hash = XXH3_64bits(gathered.data() + at, block_size);
    const auto [entry, is_new] = latest.try_emplace(hash, at);
    if (is_new) {
      continue;
    }
    const std::size_t earlier = std::exchange(entry->second, at);
    const std::size_t from = std::max(earlier + block_size, first);
    const std::size_t to = std::min(at, last);
    if (at - earlier <= payload_cut_reach && from <= to) {
      ++changes[(from - first) / block_size];
      --changes[(to - first) / block_size + 1];
    }
  }

  std::size_t best = payload_frame_size;
  long best_parted = -1;
  long parted = 0;
  for (std::size_t cut = first, i = 0; cut <= last; cut += block_size, ++i) {
    parted += changes[i];
    if (best_parted < 0 || parted < best_parted ||
        (parted == best_parted && distance(cut, payload_frame_size) < distance(best, payload_frame_size))) {
      best = cut;
      best_parted = parted;
    }
  }
  return best;
}

}  // namespace pelorun
