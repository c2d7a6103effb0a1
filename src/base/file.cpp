/*
 * Holds the part of file reading that is the same on each platform: loops that make whole buffers
 * out of short reads, and File::read, which is read_at plus a stored position.
 */
#include "base/file.h"

namespace pelorun {

Error unexpected_end_error() {
  return Error(ErrorKind::unexpected_end_of_data, "failed to fill whole buffer");
}

Result<std::size_t> ByteSource::read_at(std::uint64_t, std::span<std::byte>) {
  return fail(ErrorKind::other, "this source is read front to back only");
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
  PELORUN_TRY_ASSIGN(const std::size_t count, read_at(position_, buffer));
  // Reached only after a successful read, so a failed one leaves the position where it was.
  position_ += count;
  return count;
}

Status read_exact(ByteSource& source, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    PELORUN_TRY_ASSIGN(const std::size_t count, source.read(buffer));
    if (count == 0) {
      return fail(unexpected_end_error());
    }
    buffer = buffer.subspan(count);
  }
  return {};
}

Result<std::vector<std::byte>> read_to_end(ByteSource& source) {
  std::vector<std::byte> bytes;
  constexpr std::size_t chunk = 64 * 1024;
  for (;;) {
    const std::size_t filled = bytes.size();
    // Grown by a full chunk before the read and cut to what arrived after it, so the final empty
    // read leaves no padding behind.
    bytes.resize(filled + chunk);
    PELORUN_TRY_ASSIGN(const std::size_t count, source.read(std::span(bytes).subspan(filled)));
    bytes.resize(filled + count);
    if (count == 0) {
      return bytes;
    }
  }
}

}  // namespace pelorun
