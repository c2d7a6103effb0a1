#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "package/package.h"
#include "unpack/windows_entry_check.h"

namespace pelorun {

// What `pelorun verify` found in a payload that reads to its end.
struct VerifySummary {
  std::uint64_t entries = 0;
  std::uint64_t declared_bytes = 0;  // the sizes the unpacker counts
  // Every entry's name, checked against what Windows can hold.
  WindowsEntryCheck windows_check;
};

// Reads the whole payload: every tar header and every entry's data, then the
// compressed stream on to its very end, so every frame's checksum is checked
// and nothing after the last frame goes unnoticed. The first fault ends it.
// Names Windows could not hold are collected, not faults of the stream.
// `entry_verified`, where given, is called with each entry's path once its
// data was read.
// `decoders` threads decode (0: one per processor).
[[nodiscard]] Result<VerifySummary> verify_archive(
    PayloadStream payload, const std::function<void(std::string_view path)>& entry_verified = {},
    int decoders = 0);

}  // namespace pelorun
