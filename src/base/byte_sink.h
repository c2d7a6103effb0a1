#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace pelorun {

// Anything that takes bytes front to back: the compressor, an output file.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual Status write(std::span<const std::byte> bytes) = 0;
};

}  // namespace pelorun
