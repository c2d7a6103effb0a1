#include "zstd/zstd_compressor.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/zstd_frames.h"
#include "zstd/payload_frames.h"

namespace pelorun {
namespace {

using testing::StringSink;

Result<std::string> compress(const std::string& input, const CompressionSettings& settings) {
  StringSink sink;
  PELORUN_TRY_ASSIGN(ZstdCompressor compressor, ZstdCompressor::create(settings, sink));
  PELORUN_TRY(compressor.write(std::as_bytes(std::span(input))));
  PELORUN_TRY(compressor.finish());
  return sink.text;
}

// Every frame of `payload`, one after another.
std::string decompress(const std::string& payload) {
  std::string out(ZSTD_findDecompressedSize(payload.data(), payload.size()), '\0');
  const std::size_t size = ZSTD_decompress(out.data(), out.size(), payload.data(), payload.size());
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  return out;
}

// Text that compresses well but not to nothing.
std::string sample(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  }
  text.resize(size);
  return text;
}

// Each frame stands alone, so that frames can be decoded apart: its own
// content size and checksum, a window within what the decoders take on at
// any level, and a size the cut was allowed to choose.
TEST(ZstdCompressor, IndependentFramesCutNearTheNominalSize) {
  const std::string input = sample(payload_max_frame_size + 300'000);
  for (const int level : {1, 22}) {
    SCOPED_TRACE(level);
    auto payload = compress(input, {.level = level, .threads = 2, .pledged_size = std::nullopt});
    ASSERT_TRUE(payload) << payload.error().text();
    std::string_view rest = *payload;
    std::string joined;
    std::vector<std::uint64_t> sizes;
    while (!rest.empty()) {
      const std::size_t frame_size = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
      ASSERT_FALSE(ZSTD_isError(frame_size));
      const std::string frame(rest.substr(0, frame_size));
      rest.remove_prefix(frame_size);
      ZSTD_frameHeader header{};
      ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
      // One segment: the window is the content, which a decoder's ring holds.
      EXPECT_EQ(header.windowSize, header.frameContentSize);
      EXPECT_TRUE(header.checksumFlag);
      sizes.push_back(header.frameContentSize);
      joined += decompress(frame);
    }
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0] % 512, 0u);
    EXPECT_GE(sizes[0], payload_frame_size - payload_frame_slack);
    EXPECT_LE(sizes[0], payload_max_frame_size);
    EXPECT_TRUE(joined == input);
  }
}

TEST(ZstdCompressor, SameBytesForAnyThreadCountAndWriteSize) {
  const std::string input = sample(5'000'000);
  auto one = compress(input, {.level = 3, .threads = 1, .pledged_size = input.size()});
  ASSERT_TRUE(one);
  auto three = compress(input, {.level = 3, .threads = 3, .pledged_size = input.size()});
  ASSERT_TRUE(three);
  EXPECT_EQ(*one, *three);

  // Many small writes, as tar headers come, give the same frame too.
  StringSink sink;
  auto compressor = ZstdCompressor::create({.level = 3, .threads = 2, .pledged_size = input.size()}, sink);
  ASSERT_TRUE(compressor);
  for (std::size_t at = 0; at < input.size(); at += 512) {
    ASSERT_TRUE(compressor->write(std::as_bytes(std::span(input).subspan(at, std::min<std::size_t>(512, input.size() - at)))));
  }
  ASSERT_TRUE(compressor->finish());
  EXPECT_EQ(sink.text, *one);
  EXPECT_EQ(decompress(*one), input);
}

TEST(ZstdCompressor, PledgedSizeMismatchFails) {
  // The frame records its size; a source that changed must not slip through.
  const std::string input = sample(2'000'000);
  auto frame = compress(input, {.level = 1, .threads = 1, .pledged_size = input.size() + 1});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "Compression failed: Src size is incorrect");
}

TEST(ZstdCompressor, RefusesLevelsOutsideOneToTwentyTwo) {
  for (int level : {0, -1, 23}) {
    StringSink sink;
    auto compressor = ZstdCompressor::create({.level = level, .threads = 1, .pledged_size = std::nullopt}, sink);
    ASSERT_FALSE(compressor) << level;
    EXPECT_EQ(compressor.error().text(), "Compression level must be from 1 to 22");
  }
}

}  // namespace
}  // namespace pelorun
