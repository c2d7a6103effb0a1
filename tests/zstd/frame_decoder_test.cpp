#include "zstd/frame_decoder.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize
#include <zstd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "package/package.h"
#include "support/zstd_frames.h"
#include "zstd/block_decoder.h"  // checksum_mismatch_error
#include "zstd/payload_frames.h"

namespace pelorun {
namespace {

using testing::compress_frame;
using testing::raw_block_frame;
using testing::sample_data;
using testing::stream_of;

constexpr std::size_t KiB = 1024;

// Takes a decoder's chunks as a reader that copies each one out at once, so
// the ring always has room; it keeps the room asked for and the last chunk.
class Recorder final : public FrameChunkReader {
 public:
  explicit Recorder(std::span<const std::byte> ring, std::size_t rooms_given = ~std::size_t{0})
      : ring_(ring), rooms_given_(rooms_given) {}

  bool wait_for_room(std::size_t write, std::size_t offset, std::size_t size) override {
    EXPECT_LE(offset + size, ring_.size());
    EXPECT_TRUE(offset == write || offset == 0) << "a block starts where the last ended, or at the ring's start";
    rooms.push_back(size);
    return rooms.size() <= rooms_given_;
  }

  void publish(FrameChunk chunk) override {
    EXPECT_FALSE(last.has_value()) << "a chunk after the frame's last";
    data.append(reinterpret_cast<const char*>(ring_.data() + chunk.offset), chunk.size);
    if (chunk.after != DecodeOutcome::frame_goes_on) {
      last = std::move(chunk);
    }
  }

  std::string data;
  std::vector<std::size_t> rooms;
  std::optional<FrameChunk> last;

 private:
  std::span<const std::byte> ring_;
  std::size_t rooms_given_;
};

// A payload that reads at offsets, but fails every read.
class UnreadableSource final : public ByteSource {
 public:
  Result<std::size_t> read(std::span<std::byte>) override { return fail(ErrorKind::other, "the disk went away"); }
  std::optional<std::uint64_t> position() const override { return 0; }
  Result<std::size_t> read_at(std::uint64_t, std::span<std::byte>) override {
    return fail(ErrorKind::other, "the disk went away");
  }
};

// `frame` with the type of its block number `index` (from 0) made the
// reserved one, which no decoder accepts.
std::string with_reserved_block(std::string frame, std::size_t index) {
  std::size_t at = ZSTD_frameHeaderSize(frame.data(), frame.size());
  for (std::size_t block = 0;; ++block) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(frame[at + k])); };
    const std::uint32_t header = byte(0) | byte(1) << 8 | byte(2) << 16;
    if (block == index) {
      frame[at] = static_cast<char>(byte(0) | 0x06);  // type 3
      return frame;
    }
    const std::uint32_t type = (header >> 1) & 3;
    at += 3 + (type == 1 ? 1 : header >> 3);  // an RLE block stores one byte
  }
}

struct Row {
  const char* name;
  std::string payload;
  FrameScanner::Frame frame;
  std::size_t delivered;  // bytes handed over, all from the frame's start
  DecodeOutcome after;
  // For a failure: "again" to decode the frame again past what was
  // delivered, or the error's text.
  std::string failure;
};

TEST(FrameDecoder, DecodesOneFrameToItsLastChunk) {
  const std::string data = sample_data(600 * KiB, 3);
  const std::string frame = compress_frame(data);
  const std::string before = "not a frame";  // the frame is read at its offset
  const FrameScanner::Frame whole{.offset = before.size(), .size = frame.size(), .digest = {}};
  const std::string empty = compress_frame("");
  const Row rows[] = {
      {"whole", before + frame, whole, data.size(), DecodeOutcome::frame_end, ""},
      {"empty", empty, {.offset = 0, .size = empty.size(), .digest = {}}, 0, DecodeOutcome::frame_end, ""},
      // Every byte goes out before the mismatch.
      {"wrong checksum", before + testing::with_wrong_checksum(frame), whole, data.size(),
       DecodeOutcome::checksum_mismatch, ""},
      // Blocks of 128 KiB: two good ones go out first.
      {"bad third block", before + with_reserved_block(frame, 2), whole, 256 * KiB, DecodeOutcome::failure,
       "again"},
      {"cut in its last block", before + frame, {.offset = before.size(), .size = frame.size() - 10, .digest = {}}, 512 * KiB,
       DecodeOutcome::failure, "again"},
      {"bytes after its end", before + frame + "x", {.offset = before.size(), .size = frame.size() + 1, .digest = {}},
       data.size(), DecodeOutcome::failure, "again"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PayloadStream payload = stream_of(row.payload);
    std::vector<std::byte> ring(FrameDecoder::ring_size(8 << 20));
    auto decoder = FrameDecoder::create(payload, ring);
    ASSERT_TRUE(decoder.has_value());
    Recorder recorder(ring);
    EXPECT_TRUE(decoder->decode(row.frame, recorder));
    ASSERT_TRUE(recorder.last.has_value());
    EXPECT_EQ(recorder.data.size(), row.delivered);
    EXPECT_TRUE(recorder.data == std::string_view(data).substr(0, row.delivered));
    EXPECT_EQ(recorder.last->after, row.after);
    if (row.after != DecodeOutcome::failure) {
      EXPECT_FALSE(recorder.last->failure.has_value());
      continue;
    }
    ASSERT_TRUE(recorder.last->failure.has_value());
    const auto* again = std::get_if<DecodeAgain>(&*recorder.last->failure);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->frame.offset, row.frame.offset);
    EXPECT_EQ(again->frame.size, row.frame.size);
    EXPECT_EQ(again->skip, row.delivered);
  }
}

TEST(FrameDecoder, AReadErrorEndsTheFrame) {
  UnreadableSource payload;
  std::vector<std::byte> ring(FrameDecoder::ring_size(128 * KiB));
  auto decoder = FrameDecoder::create(payload, ring);
  ASSERT_TRUE(decoder.has_value());
  Recorder recorder(ring);
  EXPECT_TRUE(decoder->decode({.offset = 0, .size = 100, .digest = {}}, recorder));
  ASSERT_TRUE(recorder.last.has_value());
  EXPECT_EQ(recorder.last->after, DecodeOutcome::failure);
  ASSERT_TRUE(recorder.last->failure.has_value());
  const auto* error = std::get_if<Error>(&*recorder.last->failure);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), "the disk went away");
}

// The room a block gets is what the streaming decoder would give it: what is
// left of the recorded content, at most a block; a whole block when the size
// is not recorded.
TEST(FrameDecoder, GivesABlockTheRoomTheStreamingDecoderWould) {
  const std::string data = sample_data(130 * KiB, 8);
  struct {
    const char* name;
    bool content_size;
    std::vector<std::size_t> rooms;
  } const rows[] = {
      {"size recorded", true, {128 * KiB, 2 * KiB}},
      {"size not recorded", false, {128 * KiB, 128 * KiB}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string frame = compress_frame(data, {.level = 3, .window_log = 17, .target_block_size = 0,
                                                    .content_size = row.content_size});
    PayloadStream payload = stream_of(frame);
    std::vector<std::byte> ring(FrameDecoder::ring_size(128 * KiB));
    auto decoder = FrameDecoder::create(payload, ring);
    ASSERT_TRUE(decoder.has_value());
    Recorder recorder(ring);
    EXPECT_TRUE(decoder->decode({.offset = 0, .size = frame.size(), .digest = {}}, recorder));
    EXPECT_EQ(recorder.rooms, row.rooms);
    EXPECT_TRUE(recorder.data == data);
  }
}

// Frames one after another in one ring: a frame wraps around the ring's end
// and still finds its window, which reaches back across the wrap.
TEST(FrameDecoder, KeepsTheWindowAcrossTheRingsEnd) {
  const std::string unique = sample_data(100 * KiB, 9);
  const std::string data = unique + unique + unique;  // repeats from 100 KiB back
  const testing::FrameSettings small_window{.level = 5, .window_log = 17, .target_block_size = 4 * KiB};
  const std::string frame = compress_frame(data, small_window);
  ASSERT_LT(frame.size(), compress_frame(unique, small_window).size() + 16 * KiB);
  const std::string payload = frame + frame + frame;
  PayloadStream stream = stream_of(payload);
  std::vector<std::byte> ring(FrameDecoder::ring_size(128 * KiB));
  auto decoder = FrameDecoder::create(stream, ring);
  ASSERT_TRUE(decoder.has_value());
  for (std::uint64_t offset = 0; offset < payload.size(); offset += frame.size()) {
    SCOPED_TRACE(offset);
    Recorder recorder(ring);
    EXPECT_TRUE(decoder->decode({.offset = offset, .size = frame.size(), .digest = {}}, recorder));
    ASSERT_TRUE(recorder.last.has_value());
    EXPECT_EQ(recorder.last->after, DecodeOutcome::frame_end);
    EXPECT_TRUE(recorder.data == data);
  }
}

// A reader that stops ends decoding without a last chunk.
TEST(FrameDecoder, StopsWhenTheReaderStops) {
  const std::string frame = compress_frame(sample_data(600 * KiB, 4));
  PayloadStream payload = stream_of(frame);
  std::vector<std::byte> ring(FrameDecoder::ring_size(8 << 20));
  auto decoder = FrameDecoder::create(payload, ring);
  ASSERT_TRUE(decoder.has_value());
  Recorder recorder(ring, 2);
  EXPECT_FALSE(decoder->decode({.offset = 0, .size = frame.size(), .digest = {}}, recorder));
  EXPECT_EQ(recorder.rooms.size(), 3U);
  EXPECT_EQ(recorder.data.size(), 256 * KiB);
  EXPECT_FALSE(recorder.last.has_value());
}

// A frame's bytes read again are held to what the scan saw of them: at their
// end, and, for a reader that stops before it, when checked.
TEST(ScannedBytes, HoldsBytesReadAgainToTheScan) {
  const std::string frame = raw_block_frame(sample_data(300 * KiB, 6), 1000);
  std::string changed = frame;
  changed[frame.size() - 1] = static_cast<char>(changed[frame.size() - 1] ^ 0x01);
  const std::string mismatch = checksum_mismatch_error().text();
  const struct {
    const char* name;
    std::string read_again;
    std::string error;
  } rows[] = {
      {"unchanged", frame, ""},
      {"its last byte changed", changed, mismatch},
      {"cut", frame.substr(0, frame.size() - 1), mismatch},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::CountingSource source(frame, row.read_again);
    FrameScanner scanner(source, payload_max_frame_size, 8 << 20);
    const FrameScanner::Next next = scanner.next();
    ASSERT_TRUE(std::holds_alternative<FrameScanner::Frame>(next));
    const auto& scanned = std::get<FrameScanner::Frame>(next);
    std::vector<std::byte> buffer(64 * KiB);

    ScannedBytes stopped_early(source, scanned);
    ASSERT_TRUE(stopped_early.read(buffer).has_value());
    const Status checked = stopped_early.check();
    EXPECT_EQ(checked ? "" : checked.error().text(), row.error);

    ScannedBytes read_whole(source, scanned);
    std::string error;
    for (;;) {
      Result<std::size_t> count = read_whole.read(buffer);
      if (!count || *count == 0) {
        error = count ? "" : count.error().text();
        break;
      }
    }
    EXPECT_EQ(error, row.error);
  }
}

}  // namespace
}  // namespace pelorun
