#include "zstd/parallel_frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "support/tar_builder.h"
#include "support/zstd_frames.h"
#include "zstd/block_decoder.h"  // checksum_mismatch_error
#include "zstd/decode_ahead_reader.h"
#include "zstd/payload_frames.h"
#include "zstd/zstd_compressor.h"

namespace pelorun {
namespace {

using testing::compress_frame;
using testing::raw_block_frame;
using testing::sample_data;
using testing::source_of;
using testing::stream_of;

// What a tar reader makes of a stream: the whole 512-byte blocks it received
// before the stream ended or failed, the failure's text, and what
// finish_frame() then said.
struct Outcome {
  std::size_t blocks = 0;
  std::string data;
  std::string error;
  std::string finish_error;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.blocks << " blocks, error \"" << outcome.error << "\", finish \"" << outcome.finish_error
             << "\"";
}

constexpr std::size_t all_blocks = ~std::size_t{0};

template <typename Reader>
Outcome read_blocks(Reader& reader, std::size_t max_blocks, bool finish) {
  testing::BlockOutcome read = testing::read_blocks(reader, max_blocks);
  Outcome outcome{
      .blocks = read.blocks, .data = std::move(read.data), .error = std::move(read.error), .finish_error = {}};
  if (finish && outcome.error.empty() && outcome.blocks == max_blocks) {
    const Status finished = reader.finish_frame();
    outcome.finish_error = finished ? "" : finished.error().text();
  }
  return outcome;
}

Outcome decoded_ahead(std::string_view payload, std::size_t max_blocks = all_blocks, bool finish = false) {
  auto reader = DecodeAheadReader::create(source_of(payload));
  EXPECT_TRUE(reader.has_value());
  return read_blocks(**reader, max_blocks, finish);
}

Outcome decoded_in_parallel(std::string_view payload, int decoders, std::size_t max_blocks = all_blocks,
                            bool finish = false) {
  PayloadStream stream = stream_of(payload);
  auto reader = ParallelFrameReader::create(stream, decoders);
  EXPECT_TRUE(reader.has_value());
  return read_blocks(**reader, max_blocks, finish);
}

// Frames of `blocks` 512-byte blocks each, as the packer cuts an archive
// (smaller here, so that a small payload has many).
std::string frames_of(std::string_view data, std::size_t blocks_per_frame, const testing::FrameSettings& settings = {}) {
  std::string payload;
  for (std::size_t at = 0; at < data.size(); at += 512 * blocks_per_frame) {
    payload += compress_frame(data.substr(at, 512 * blocks_per_frame), settings);
  }
  return payload;
}

// A skippable frame (magic 0x184D2A50) carrying `content`.
std::string skippable_frame(std::string_view content) {
  std::string frame = "\x50\x2A\x4D\x18";
  for (int i = 0; i < 4; ++i) {
    frame += static_cast<char>((content.size() >> (8 * i)) & 0xFF);
  }
  return frame + std::string(content);
}

TEST(ParallelFrameReader, ReadsWhatDecodingAheadReads) {
  const std::string data = sample_data(512 * 600, 7);
  const std::string frames = frames_of(data, 50);
  const std::string one_frame_of_unknown_size = compress_frame(data, {.content_size = false});
  const std::string big = sample_data(payload_max_frame_size + 512 * 8, 9);
  const std::string window_above_limit = sample_data(ParallelFrameReader::max_window_size + 512 * 8, 13);
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"empty payload", ""},
      {"one empty frame", compress_frame("")},
      {"more empty frames than buffers, then frames", [&] {
         std::string empty_frames;
         for (int i = 0; i < 12; ++i) {
           empty_frames += compress_frame("");
         }
         return empty_frames + frames;
       }()},
      {"frames", frames},
      {"frames with skippable frames between", skippable_frame("index") + frames.substr(0, 3000) + skippable_frame("") +
                                                   frames.substr(3000)},
      {"many small blocks", frames_of(data, 100, {.target_block_size = 1500})},
      {"one frame of unknown size", one_frame_of_unknown_size},
      {"frames, then one of unknown size, then frames", frames + one_frame_of_unknown_size + frames},
      {"a frame larger than the packer makes", compress_frame(big) + frames},
      {"a frame whose window is larger than a decoder takes",
       frames + compress_frame(window_above_limit, {.level = 1, .window_log = 24}) + frames},
      {"trailing bytes", frames + "trailing bytes"},
      // Whole, this frame decodes; block by block, its header fails.
      {"a run-length block in a frame of no content", frames + std::string("\x28\xB5\x2F\xFD\x20\x00\x03\x00\x00\x99", 10)},
      {"a legacy frame's magic after the frames", frames + "\x27\xB5\x2F\xFD" + "rest"},
      {"cut inside the last frame's header", frames + compress_frame(data).substr(0, 5)},
      {"cut inside a skippable frame", frames + skippable_frame("long enough").substr(0, 11)},
      {"a frame with a dictionary id", frames + compress_frame("x").replace(4, 2, "\x01\x01", 2)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Outcome expected = decoded_ahead(row.payload);
    for (const int decoders : {1, 3}) {
      EXPECT_EQ(decoded_in_parallel(row.payload, decoders), expected) << decoders << " decoders";
    }
  }
}

// A flipped byte or a cut anywhere in a payload of many frames: the same
// bytes arrive before the fault, and the same fault, at the same place.
TEST(ParallelFrameReader, AgreesWithDecodingAheadOnDamagedPayloads) {
  const std::string data = sample_data(512 * 240, 11);
  const std::string payload = frames_of(data, 30, {.target_block_size = 3000});
  std::size_t compared = 0;
  for (const auto& [damaged, name] : testing::damaged_payloads(payload, 89)) {
    ++compared;
    EXPECT_EQ(decoded_in_parallel(damaged, 2), decoded_ahead(damaged)) << name;
  }
  EXPECT_GT(compared, 100u);
}

// Decoders run ahead of the reader; what they meet past where it stops is
// never reported, and finish_frame() checks the frame the reader is in.
TEST(ParallelFrameReader, FaultsBeyondTheReaderAreNeverReported) {
  const std::string data = sample_data(512 * 400, 3) + std::string(512 * 20, '\0');
  const std::string good = frames_of(data, 70);  // the last frame holds blocks 350 to 419
  const std::string bad_last_checksum =
      good.substr(0, good.size() - compress_frame(data.substr(512 * 350)).size()) +
      testing::with_wrong_checksum(compress_frame(data.substr(512 * 350)));
  const struct {
    const char* name;
    std::string payload;
    std::size_t blocks_read;
  } cases[] = {
      {"good frames", good, 400},
      {"a wrong checksum in the frame being read", bad_last_checksum, 400},
      {"... read to its last byte", bad_last_checksum, 420},
      {"a wrong checksum on the frame just finished", bad_last_checksum, 350},
      {"garbage after the frames", good + "not a frame at all", 420},
      {"a damaged frame after the frames", good + good.substr(0, good.size() / 3), 420},
      {"a damaged frame of unknown size after them", good + compress_frame(data, {.content_size = false}).substr(0, 900), 420},
      // Decoded in sequence to its end, whose decoding thread has ended.
      {"one frame of unknown size, finished at its end", compress_frame(data, {.content_size = false}), 420},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Outcome expected = decoded_ahead(row.payload, row.blocks_read, true);
    EXPECT_EQ(expected.error, "");
    for (const int decoders : {1, 4}) {
      EXPECT_EQ(decoded_in_parallel(row.payload, decoders, row.blocks_read, true), expected)
          << decoders << " decoders";
    }
  }
}

// The packer's own output: many frames, read back whole.
TEST(ParallelFrameReader, ReadsThePackersFrames) {
  testing::StringSink sink;
  const std::string data = sample_data(3 * payload_frame_size + 12345, 5);
  auto compressor = ZstdCompressor::create({.level = 1, .threads = 2, .pledged_size = std::nullopt}, sink);
  ASSERT_TRUE(compressor.has_value());
  ASSERT_TRUE(compressor->write(std::as_bytes(std::span(data))).has_value());
  ASSERT_TRUE(compressor->finish().has_value());
  PayloadStream stream = stream_of(sink.text);
  auto reader = ParallelFrameReader::create(stream, 2);
  ASSERT_TRUE(reader.has_value());
  std::string read;
  std::vector<std::byte> buffer(100'000);
  for (;;) {
    auto count = (*reader)->read(buffer);
    ASSERT_TRUE(count.has_value()) << count.error().text();
    if (*count == 0) {
      break;
    }
    read.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  EXPECT_TRUE(read == data);
}

// Frames larger than a decoder's ring, reaching back a whole window: the
// ring wraps inside each frame and must still hold the window, and a fault
// past the wraps is met where it lies.
TEST(ParallelFrameReader, KeepsTheWindowAcrossItsRing) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const std::string unique = sample_data(6 * MiB, 21) + sample_data(2 * MiB - 4096, 22);
  const std::string data = unique + unique.substr(0, 2 * MiB);  // repeats from almost 8 MiB back
  ASSERT_LE(data.size(), payload_max_frame_size);
  const testing::FrameSettings far_reaching{.level = 9, .window_log = 23};
  const std::string frame = compress_frame(data, far_reaching);
  // The repeat is stored as matches, not again.
  ASSERT_LT(frame.size(), compress_frame(unique, far_reaching).size() + 64 * 1024);

  const std::string payload = frame + frame + frame;
  std::string damaged = payload;
  damaged[damaged.size() - 200] = static_cast<char>(damaged[damaged.size() - 200] ^ 0x20);
  for (const int decoders : {1, 2}) {
    SCOPED_TRACE(decoders);
    const Outcome whole = decoded_in_parallel(payload, decoders);
    EXPECT_EQ(whole.error, "");
    EXPECT_TRUE(whole.data == data + data + data);
    EXPECT_EQ(decoded_in_parallel(damaged, decoders), decoded_ahead(damaged));
  }
}

// Frames of one-byte blocks, each a decoding call of its own: their output
// reaches the reader in large pieces, not a block at a time, so what it
// keeps and does per piece is bounded by bytes, not by blocks.
TEST(ParallelFrameReader, HandsOverSmallBlocksInLargePieces) {
  const std::string data = sample_data(300'000, 2);
  const std::string payload = raw_block_frame(data, 1) + raw_block_frame(data.substr(0, 1000), 1) +
                              raw_block_frame("", 1) + raw_block_frame(data, 1);
  for (const int decoders : {1, 2}) {
    SCOPED_TRACE(decoders);
    PayloadStream stream = stream_of(payload);
    auto reader = ParallelFrameReader::create(stream, decoders);
    ASSERT_TRUE(reader.has_value());
    std::string read;
    std::size_t reads = 0;
    std::vector<std::byte> buffer(1 << 20);
    for (;; ++reads) {
      auto count = (*reader)->read(buffer);
      ASSERT_TRUE(count.has_value()) << count.error().text();
      if (*count == 0) {
        break;
      }
      read.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    EXPECT_TRUE(read == data + data.substr(0, 1000) + data);
    EXPECT_LE(reads, read.size() / (16 << 10) + 8);
  }
}

// Someone writes the payload after the scan read it (a side data file, on a
// system that cannot refuse writers): the bytes decoded differ from those the
// payload's digest covered. The reader fails as on a wrong checksum, at the
// latest where the changed frame ends, whichever way the frame is decoded.
TEST(ParallelFrameReader, FailsOnBytesChangedSinceTheScan) {
  const std::string data = sample_data(512 * 400, 4);
  const std::string frame = raw_block_frame(data, 1000);
  const std::string unknown_size = raw_block_frame(data, 1000, false);
  const std::string mismatch = checksum_mismatch_error().text();
  const auto changed_at = [](std::string payload, std::size_t at) {
    payload[at] = static_cast<char>(payload[at] ^ 0x01);
    return payload;
  };
  const struct {
    const char* name;
    std::string payload;
    std::string changed;
  } cases[] = {
      {"a byte of the first frame", frame + frame, changed_at(frame + frame, 5000)},
      {"a byte of the last frame", frame + frame, changed_at(frame + frame, 2 * frame.size() - 1)},
      // Decoded in sequence from the scanner's stop, over bytes it read.
      {"a byte of a frame of unknown size", frame + unknown_size, changed_at(frame + unknown_size, frame.size() + 100)},
      {"the payload cut", frame + frame, (frame + frame).substr(0, frame.size() + 500)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (const int decoders : {1, 3}) {
      testing::CountingSource source(row.payload, row.changed);
      auto reader = ParallelFrameReader::create(source, decoders);
      ASSERT_TRUE(reader.has_value());
      const Outcome outcome = read_blocks(**reader, all_blocks, false);
      EXPECT_EQ(outcome.error, mismatch) << decoders << " decoders";
      EXPECT_LE(outcome.blocks, 2 * data.size() / 512);
    }
  }
}

// A payload whose reads run out of memory past `limit`, as if an allocation
// on the thread that reads it failed there. It reads at offsets, or with
// `at_offsets` false only front to back.
class OutOfMemorySource final : public ByteSource {
 public:
  enum class Failing { front_to_back, at_offsets };
  OutOfMemorySource(std::string bytes, std::size_t limit, Failing failing, bool at_offsets)
      : bytes_(std::move(bytes)), limit_(limit), failing_(failing), at_offsets_(at_offsets) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    if (failing_ == Failing::front_to_back && position_ >= limit_) {
      throw std::bad_alloc();
    }
    const std::size_t count = std::min({buffer.size(), bytes_.size() - position_, std::size_t{10'000}});
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  std::optional<std::uint64_t> position() const override {
    return at_offsets_ ? std::optional<std::uint64_t>(position_) : std::nullopt;
  }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    if (failing_ == Failing::at_offsets && offset + buffer.size() > limit_) {
      throw std::bad_alloc();
    }
    const std::size_t count = std::min<std::size_t>(buffer.size(), bytes_.size() - std::min<std::size_t>(offset, bytes_.size()));
    std::memcpy(buffer.data(), bytes_.data() + offset, count);
    return count;
  }

 private:
  std::string bytes_;
  std::size_t limit_;
  Failing failing_;
  bool at_offsets_;
  std::size_t position_ = 0;
};

// Memory running out on a decoding thread ends decoding there; the reader
// gets what came before and then an error, and the process goes on.
TEST(ParallelFrameReader, MemoryRunningOutWhileDecodingIsAnError) {
  const std::string data = sample_data(512 * 600, 19);
  const std::string frame = raw_block_frame(data, 1000);
  const std::string payload = frame + frame + frame;  // fails 100 bytes into the second
  using Failing = OutOfMemorySource::Failing;
  const struct {
    const char* name;
    Failing failing;
    bool at_offsets;
    std::size_t blocks_at_most;
  } cases[] = {
      {"reading the second frame again", Failing::at_offsets, true, 600},
      {"scanning the second frame", Failing::front_to_back, true, 600},
      // The decoder reads ahead of what it decodes.
      {"decoding in sequence", Failing::front_to_back, false, 1200},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (const int decoders : {1, 2}) {
      OutOfMemorySource source(payload, frame.size() + 100, row.failing, row.at_offsets);
      auto reader = ParallelFrameReader::create(source, decoders);
      ASSERT_TRUE(reader.has_value());
      const Outcome outcome = read_blocks(**reader, all_blocks, false);
      EXPECT_EQ(outcome.error, "out of memory while decoding the payload") << decoders << " decoders";
      EXPECT_LE(outcome.blocks, row.blocks_at_most);
      EXPECT_TRUE(outcome.data == (data + data).substr(0, outcome.data.size()));
    }
  }
}

// `frame`, compressed with a larger window, declaring a window of 2^`log`
// bytes: its matches reach further back than the window it declares.
std::string with_declared_window(std::string frame, int log) {
  EXPECT_EQ(frame[4] & 0x20, 0) << "no window descriptor in a single-segment frame";
  frame[5] = static_cast<char>((log - 10) << 3);
  return frame;
}

// Matches that reach past the frame's declared window: the streaming
// decoder's buffer holds only the window and a few blocks, and it fails
// where the data it would need is gone. The parallel reader must not
// succeed there with the data its larger ring still holds.
TEST(ParallelFrameReader, RefusesMatchesPastTheDeclaredWindowAsDecodingInSequenceDoes) {
  constexpr std::size_t KiB = 1024;
  for (const std::size_t distance : {200 * KiB, 380 * KiB}) {
    SCOPED_TRACE(distance);
    const std::string repeated = testing::sample_data(distance, 31);
    const std::string data = repeated + repeated + testing::sample_data(700 * KiB, 32);
    const std::string frame = compress_frame(data, {.level = 3, .window_log = 20});
    for (const int log : {17, 18}) {
      SCOPED_TRACE(log);
      const std::string payload = with_declared_window(frame, log) + frame;
      const Outcome expected = decoded_ahead(payload);
      for (const int decoders : {1, 2}) {
        EXPECT_EQ(decoded_in_parallel(payload, decoders), expected) << decoders << " decoders";
      }
    }
  }
}

// A payload that can only be read front to back is decoded in sequence.
TEST(ParallelFrameReader, ReadsInSequenceWhatCannotBeReadAgain) {
  const std::string payload = frames_of(sample_data(512 * 300, 17), 40);
  testing::MemorySource stream(payload, 1000);
  auto reader = ParallelFrameReader::create(stream, 2);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(read_blocks(**reader, all_blocks, false), decoded_ahead(payload));
}

// Released in the middle, as after an unpacking error or a cancellation: the
// decoders stop at their next chunk, at once.
TEST(ParallelFrameReader, StopsPromptlyWhenReleasedEarly) {
  const std::string payload = frames_of(sample_data(24 << 20, 5), payload_frame_size / 512, {.level = 1});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    PayloadStream stream = stream_of(payload);
    auto reader = ParallelFrameReader::create(stream, 4);
    ASSERT_TRUE(reader.has_value());
    std::vector<std::byte> buffer(512 * (i + 1));
    ASSERT_TRUE((*reader)->read(buffer).has_value());
  }
  // Decoding all 24 MiB twenty times over would take seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pelorun
