#pragma once

// Test-only helpers for the zstd readers: frames made with chosen settings,
// sample data to put in them, and payloads held in memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/package.h"

namespace pelorun::testing {

struct FrameSettings {
  int level = 3;
  int window_log = 0;  // 0: the library's choice
  // Compressed blocks of about this size, so a frame has many small ones;
  // 0: full blocks.
  std::size_t target_block_size = 0;
  // Whether the header records the content size. Without it the frame keeps
  // the window it was given, however small the content.
  bool content_size = true;
};

// One zstd frame of `data`, with a checksum.
[[nodiscard]] std::string compress_frame(std::string_view data, const FrameSettings& settings = {});

// `frame` with its stored checksum (its last four bytes) made wrong.
[[nodiscard]] std::string with_wrong_checksum(std::string frame);

// Data that compresses, but not trivially: runs of text with runs of noise
// (drawn from `seed`) between them.
[[nodiscard]] std::string sample_data(std::size_t size, std::uint64_t seed);

// A payload that hands out `bytes`.
[[nodiscard]] PayloadStream stream_of(std::string_view bytes);

}  // namespace pelorun::testing
