#include "zstd/decompressing_reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

namespace pelorun {
namespace {

std::string compress_frame(std::string_view data, int window_log = 0) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  if (window_log != 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  }
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  // Feeding with "continue" first leaves the content size unknown, so the
  // frame keeps the window it was given.
  ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(context, &output, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

std::string sample_data(std::size_t size) {
  std::string data(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 6364136223846793005 + 1442695040888963407;
    // Half text, half noise: compressible but not trivially.
    data[i] = (i / 4096) % 2 == 0 ? static_cast<char>('a' + (i % 26)) : static_cast<char>(state >> 56);
  }
  return data;
}

PayloadStream stream_of(std::string_view bytes) {
  std::vector<std::byte> copy(bytes.size());
  if (!bytes.empty()) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
  }
  return PayloadStream::from_memory(std::move(copy));
}

// Reads to the end in chunks of `chunk` bytes; returns the data and the
// first error text, if any.
std::pair<std::string, std::string> read_all(std::string_view payload, std::size_t chunk) {
  auto reader = DecompressingReader::create(stream_of(payload));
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
  const std::string data = sample_data(300'000);
  // Split at odd places: inside what would be a tar header and mid-block.
  const std::string payload = compress_frame(data.substr(0, 777)) +
                              compress_frame(data.substr(777, 131'073)) +
                              compress_frame(data.substr(777 + 131'073));
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{512}, std::size_t{65'536}, std::size_t{1 << 20}}) {
    const auto [out, error] = read_all(payload, chunk);
    EXPECT_EQ(error, "") << chunk;
    EXPECT_TRUE(out == data) << chunk;
  }
}

TEST(DecompressingReader, EmptyFrameIsEmptyData) {
  const auto [out, error] = read_all(compress_frame(""), 512);
  EXPECT_EQ(error, "");
  EXPECT_EQ(out, "");
}

TEST(DecompressingReader, FailuresAndWhereTheyArise) {
  const std::string data = sample_data(200'000);
  const std::string frame = compress_frame(data);
  std::string bad_checksum = frame;
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 0x55);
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
      {"window above 128 MiB", compress_frame("small", 28), "Frame requires too much memory for decoding", 0},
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
  const std::string data = sample_data(1 << 20);
  std::string payload = compress_frame(data);
  payload.back() = static_cast<char>(payload.back() ^ 0x55);
  auto reader = DecompressingReader::create(stream_of(payload));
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
  auto reader = DecompressingReader::create(stream_of(""));
  ASSERT_TRUE(reader.has_value());
  std::vector<std::byte> buffer(16);
  auto count = reader->read(buffer);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().kind(), ErrorKind::unexpected_end_of_data);
}

}  // namespace
}  // namespace pelorun
