#include "zstd/frame_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support/zstd_frames.h"
#include "zstd/payload_frames.h"

namespace pelorun {
namespace {

using testing::raw_block_frame;
using testing::sample_data;

constexpr std::uint64_t window_taken = std::uint64_t{8} << 20;

// Frames of one-byte blocks spend four payload bytes on each byte of output:
// the scan reads them in large reads, not a block header at a time.
TEST(FrameScanner, ReadsSmallBlocksInLargeReads) {
  const std::string data = sample_data(100'000, 1);
  const std::string frames[] = {raw_block_frame(data, 1), raw_block_frame("", 1), raw_block_frame(data, 1)};
  const std::string payload = frames[0] + frames[1] + frames[2];
  testing::CountingSource source(payload);
  FrameScanner scanner(source, payload_max_frame_size, window_taken);
  std::uint64_t offset = 0;
  for (const std::string& frame : frames) {
    const FrameScanner::Next next = scanner.next();
    const auto* found = std::get_if<FrameScanner::Frame>(&next);
    ASSERT_NE(found, nullptr) << offset;
    EXPECT_EQ(found->offset, offset);
    EXPECT_EQ(found->size, frame.size());
    offset += frame.size();
  }
  EXPECT_TRUE(std::holds_alternative<FrameScanner::End>(scanner.next()));
  EXPECT_LE(source.reads(), payload.size() / (16 << 10) + 2);
}

}  // namespace
}  // namespace pelorun
