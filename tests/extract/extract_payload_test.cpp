#include "extract/extract_payload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/close_delay.h"
#include "support/scratch_directory.h"
#include "support/tar_builder.h"
#include "support/zstd_frames.h"

namespace pelorun {
namespace {

Sha256Digest sha256_of(std::string_view bytes) {
  auto hasher = Sha256::create();
  EXPECT_TRUE(hasher.has_value());
  EXPECT_TRUE(hasher->update(std::as_bytes(std::span(bytes.data(), bytes.size()))).has_value());
  return *hasher->finish();
}

PayloadStream checked_stream(const std::string& bytes, const Sha256Digest& expected) {
  auto hasher = Sha256::create();
  EXPECT_TRUE(hasher.has_value());
  auto source = std::make_unique<PayloadStream>(
      PayloadStream::from_memory(std::vector<std::byte>(reinterpret_cast<const std::byte*>(bytes.data()),
                                                        reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size())));
  return PayloadStream::checked(std::move(source), std::move(*hasher), expected, "/somewhere/app.data");
}

// The data file's digest is checked after the archive, over the whole file:
// a frame after the archive's, which is never unpacked, counts too.
TEST(ExtractPayload, ChecksTheDataFilesDigestOverTheWholeFile) {
  // Large enough that the archive ends long before the decoder has read the
  // whole file.
  const std::string frame = testing::compress_frame(
      testing::TarBuilder().file("app.exe", testing::sample_data(300'000, 7)).end().bytes());
  const std::string trailing = testing::compress_frame(testing::sample_data(200'000, 8));
  const struct {
    std::string name;
    std::string file;
    std::string digest_of;
    bool matches;
  } cases[] = {
      {"frame_only", frame, frame, true},
      {"trailing_bytes_counted", frame + trailing, frame + trailing, true},
      {"trailing_bytes_not_recorded", frame + trailing, frame, false},
      {"another_file_recorded", frame, frame + "x", false},
  };
  for (const auto& c : cases) {
    const testing::ScratchDirectory scratch;
    auto outcome = extract_payload(checked_stream(c.file, sha256_of(c.digest_of)), scratch.path().string(), {});
    if (c.matches) {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().text();
      EXPECT_EQ(*outcome, ExtractionOutcome::completed) << c.name;
      EXPECT_TRUE(std::filesystem::exists(scratch.path() / "app.exe")) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().text(), "the data file does not match its package: /somewhere/app.data") << c.name;
    }
  }
}

// An extraction that stops returns only once every file it handed to the
// closing threads is closed: its caller removes the folder next.
TEST(ExtractPayload, CancellationWaitsForOutstandingCloses) {
  const testing::ScopedCloseSeam closes({.delay = std::chrono::milliseconds(50), .failing_name = {}});
  testing::TarBuilder tar;
  for (int i = 0; i < 40; ++i) {
    tar.file("f" + std::to_string(i), "x");
  }
  testing::MemorySource source(tar.end().bytes());
  int done = 0;
  const ExtractionCallbacks callbacks{.cancel_requested = [&done] { return done == 20; },
                                      .entry_done = [&done](std::uint64_t) { ++done; }};
  const testing::ScratchDirectory scratch;
  const std::filesystem::path destination = scratch.path() / "out";
  std::filesystem::create_directory(destination);

  const Result<ExtractionOutcome> outcome = unpack_tar_stream(source, destination.string(), callbacks);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_EQ(*outcome, ExtractionOutcome::cancelled);
  EXPECT_EQ(closes.counts().begun, 20);
  EXPECT_EQ(closes.counts().ended, 20);
  // Open files would keep the folder on Windows.
  std::error_code removal;
  std::filesystem::remove_all(destination, removal);
  EXPECT_FALSE(removal) << removal.message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(closes.counts().begun, 20);
}

}  // namespace
}  // namespace pelorun
