#include "zstd/decode_ahead_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zstd_frames.h"
#include "zstd/decompressing_reader.h"

namespace pelorun {
namespace {

using testing::BlockOutcome;
using testing::compress_frame;
using testing::read_blocks;
using testing::sample_data;
using testing::source_of;

BlockOutcome with_lazy_reader(std::string_view payload, std::size_t max_blocks) {
  auto reader = DecompressingReader::create(source_of(payload));
  if (!reader) {
    return {0, reader.error().text(), ""};
  }
  return read_blocks(*reader, max_blocks);
}

BlockOutcome with_decode_ahead(std::string_view payload, std::size_t max_blocks) {
  auto reader = DecodeAheadReader::create(source_of(payload));
  if (!reader) {
    return {0, reader.error().text(), ""};
  }
  return read_blocks(**reader, max_blocks);
}

constexpr std::size_t all_blocks = ~std::size_t{0};

TEST(DecodeAheadReader, ReadsWhatTheLazyReaderReads) {
  const std::string data = sample_data(512 * 900, 7);
  const std::string payloads[] = {
      "",
      compress_frame(""),
      compress_frame(data, {.level = 1}),
      compress_frame(data, {.level = 19}),
      compress_frame(data, {.target_block_size = 1500}),  // many small blocks
      compress_frame(data.substr(0, 512 * 3)) + compress_frame(data.substr(512 * 3)),
      compress_frame(data) + "trailing bytes",
      compress_frame(data).substr(0, 4),
  };
  for (const std::string& payload : payloads) {
    const BlockOutcome lazy = with_lazy_reader(payload, all_blocks);
    const BlockOutcome ahead = with_decode_ahead(payload, all_blocks);
    EXPECT_EQ(ahead.blocks, lazy.blocks);
    EXPECT_EQ(ahead.error, lazy.error);
    EXPECT_TRUE(ahead.data == lazy.data);
  }
}

// Damaged payloads: a flipped byte anywhere, or a cut anywhere. The two
// readers must agree on how far the data is good and on the fault. A checksum
// fault is seen by the lazy reader in the call that decodes the frame's last
// block, which may be the block read just before the frame's end; decoding
// ahead holds it until the reader goes past the end, so there the block count
// may differ by one.
TEST(DecodeAheadReader, AgreesWithTheLazyReaderOnDamagedPayloads) {
  const std::string data = sample_data(512 * 300, 11);
  const std::string payload = compress_frame(data.substr(0, 512 * 100), {.target_block_size = 2000}) +
                              compress_frame(data.substr(512 * 100), {.level = 5});
  std::size_t compared = 0;
  for (const auto& [damaged, name] : testing::damaged_payloads(payload, 61)) {
    const BlockOutcome lazy = with_lazy_reader(damaged, all_blocks);
    const BlockOutcome ahead = with_decode_ahead(damaged, all_blocks);
    ++compared;
    EXPECT_EQ(ahead.error, lazy.error) << name;
    if (lazy.error == "Restored data doesn't match checksum") {
      EXPECT_LE(lazy.blocks, ahead.blocks) << name;
      EXPECT_LE(ahead.blocks, lazy.blocks + 1) << name;
    } else {
      EXPECT_EQ(ahead.blocks, lazy.blocks) << name;
    }
    EXPECT_EQ(ahead.data.substr(0, lazy.data.size()), lazy.data.substr(0, ahead.data.size())) << name;
  }
  EXPECT_GT(compared, 100u);
}

// A reader that stops early never meets a fault that lies further on: not a
// wrong checksum at the frame's end, not garbage after the last frame.
TEST(DecodeAheadReader, FaultsBeyondWhereTheReaderStopsAreNeverReported) {
  const std::string data = sample_data(512 * 400, 3);
  const std::string bad_checksum = testing::with_wrong_checksum(compress_frame(data));
  const std::string garbage_after = compress_frame(data) + "not a frame at all";
  for (const std::string& payload : {bad_checksum, garbage_after}) {
    const BlockOutcome stopped = with_decode_ahead(payload, 400);
    EXPECT_EQ(stopped.blocks, 400u);
    EXPECT_EQ(stopped.error, "");
    const BlockOutcome past_the_end = with_decode_ahead(payload, all_blocks);
    EXPECT_EQ(past_the_end.blocks, 400u);
    EXPECT_NE(past_the_end.error, "");
  }
}

// After the archive's end the rest of its frame is checked, checksum above
// all, and nothing after that frame is read.
TEST(DecodeAheadReader, FinishFrameChecksTheRestOfTheFrameOnly) {
  // 400 blocks read, then 20 more (a tar archive's zero padding, say).
  const std::string data = sample_data(512 * 400, 7) + std::string(512 * 20, '\0');
  const std::string good = compress_frame(data);
  const std::string bad_checksum = testing::with_wrong_checksum(good);
  const struct {
    const char* name;
    std::string payload;
    std::size_t blocks_read;
    const char* error;
  } cases[] = {
      {"good frame", good, 400, ""},
      {"wrong checksum", bad_checksum, 400, "Restored data doesn't match checksum"},
      {"wrong checksum, frame read to its last byte", bad_checksum, 420, "Restored data doesn't match checksum"},
      {"cut inside the checksum", good.substr(0, good.size() - 2), 400, "incomplete frame"},
      {"garbage after the frame", good + "not a frame at all", 400, ""},
      {"a damaged frame after it", good + good.substr(0, good.size() / 2), 400, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto reader = DecodeAheadReader::create(source_of(row.payload));
    ASSERT_TRUE(reader.has_value());
    const BlockOutcome read = read_blocks(**reader, row.blocks_read);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.blocks, row.blocks_read);
    const Status finished = (*reader)->finish_frame();
    EXPECT_EQ(finished ? std::string() : finished.error().text(), row.error);
  }
}

TEST(DecodeAheadReader, StopsCleanlyWhenReleasedEarly) {
  const std::string payload = compress_frame(sample_data(8 << 20, 5), {.level = 1});
  for (int i = 0; i < 20; ++i) {
    auto reader = DecodeAheadReader::create(source_of(payload));
    ASSERT_TRUE(reader.has_value());
    std::vector<std::byte> buffer(512 * (i + 1));
    ASSERT_TRUE((*reader)->read(buffer).has_value());
  }
}

}  // namespace
}  // namespace pelorun
