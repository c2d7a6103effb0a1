#include "zstd/decompressing_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zstd_frames.h"

namespace pelorun {
namespace {

using testing::compress_frame;
using testing::sample_data;
using testing::source_of;

// Frames as a streaming compressor makes them: the content size unknown.
constexpr testing::FrameSettings streamed{.content_size = false};

// Reads to the end in chunks of `chunk` bytes; returns the data and the
// first error text, if any.
std::pair<std::string, std::string> read_all(std::string_view payload, std::size_t chunk) {
  auto reader = DecompressingReader::create(source_of(payload));
  if (!reader) {
    return {"", reader.error().text()};
  }
  std::string out;
  std::vector<std::byte> buffer(chunk);
  for (;;) {
    auto count = reader->read(buffer);
    if (!count) {
      return {out, count.error().text()};
    }
    if (*count == 0) {
      // Every later read returns 0 as well.
      auto again = reader->read(buffer);
      EXPECT_TRUE(again && *again == 0);
      return {out, ""};
    }
    EXPECT_LE(*count, chunk);
    out.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

TEST(DecompressingReader, SeveralFramesReadAsOneStream) {
  const std::string data = sample_data(300'000, 1);
  // Split at odd places: inside what would be a tar header and mid-block.
  const std::string payload = compress_frame(data.substr(0, 777), streamed) +
                              compress_frame(data.substr(777, 131'073), streamed) +
                              compress_frame(data.substr(777 + 131'073), streamed);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{512}, std::size_t{65'536}, std::size_t{1 << 20}}) {
    const auto [out, error] = read_all(payload, chunk);
    EXPECT_EQ(error, "") << chunk;
    EXPECT_TRUE(out == data) << chunk;
  }
}

TEST(DecompressingReader, EmptyFrameIsEmptyData) {
  const auto [out, error] = read_all(compress_frame("", streamed), 512);
  EXPECT_EQ(error, "");
  EXPECT_EQ(out, "");
}

TEST(DecompressingReader, FailuresAndWhereTheyArise) {
  const std::string data = sample_data(200'000, 2);
  const std::string frame = compress_frame(data, streamed);
  const std::string bad_checksum = testing::with_wrong_checksum(frame);
  const struct {
    const char* name;
    std::string payload;
    std::string error;
    std::size_t decoded_at_least;  // bytes that must arrive before the error
  } cases[] = {
      {"empty payload", "", "incomplete frame", 0},
      {"cut inside the frame header", frame.substr(0, 3), "incomplete frame", 0},
      {"cut inside the frame", frame.substr(0, frame.size() / 2), "incomplete frame", 0},
      {"cut before the checksum", frame.substr(0, frame.size() - 4), "incomplete frame", data.size()},
      {"second frame cut", frame + frame.substr(0, 10), "incomplete frame", data.size()},
      {"checksum mismatch at the frame's end", bad_checksum, "Restored data doesn't match checksum", 1},
      {"garbage after the last frame", frame + "garbage!", "Unknown frame descriptor", data.size()},
      {"window above 128 MiB", compress_frame("small", {.window_log = 28, .content_size = false}),
       "Frame requires too much memory for decoding", 0},
  };
  for (const auto& c : cases) {
    const auto [out, error] = read_all(c.payload, 4096);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_GE(out.size(), c.decoded_at_least) << c.name;
    EXPECT_TRUE(data.compare(0, out.size(), out) == 0 || c.decoded_at_least == 0) << c.name;
  }
}

// Decoding goes only as far as it is asked: a wrong checksum at the end of a
// frame whose end is never reached is never seen.
TEST(DecompressingReader, ChecksumOfAFrameNotReadToItsEndIsNotChecked) {
  const std::string data = sample_data(1 << 20, 3);
  const std::string payload = testing::with_wrong_checksum(compress_frame(data, streamed));
  auto reader = DecompressingReader::create(source_of(payload));
  ASSERT_TRUE(reader.has_value());
  std::vector<std::byte> buffer(512);
  std::size_t total = 0;
  while (total < 100 * 1024) {
    auto count = reader->read(buffer);
    ASSERT_TRUE(count.has_value()) << count.error().text();
    ASSERT_GT(*count, 0u);
    total += *count;
  }
}

TEST(DecompressingReader, ErrorKinds) {
  auto reader = DecompressingReader::create(source_of(""));
  ASSERT_TRUE(reader.has_value());
  std::vector<std::byte> buffer(16);
  auto count = reader->read(buffer);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().kind(), ErrorKind::unexpected_end_of_data);
}

}  // namespace
}  // namespace pelorun
