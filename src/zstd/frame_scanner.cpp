#include "zstd/frame_scanner.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_frameHeaderSize, ZSTD_BLOCKSIZE_MAX
#include <zstd.h>

#include <algorithm>
#include <cstdint>

#include "base/little_endian.h"

namespace pelorun {

namespace {

constexpr std::size_t magic_size = 4;
constexpr std::size_t skippable_header_size = 8;
constexpr std::size_t block_header_size = 3;
constexpr std::size_t checksum_size = 4;
// What the streaming decoder accepts without being told otherwise.
constexpr std::uint64_t max_window_size = std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT;

enum BlockType : unsigned { raw = 0, run_length = 1, compressed = 2 };

}  // namespace

FrameScanner::FrameScanner(PayloadStream& payload, std::size_t max_content_size)
    : payload_(&payload),
      max_content_size_(max_content_size),
      max_compressed_size_(ZSTD_compressBound(max_content_size) + ZSTD_FRAMEHEADERSIZE_MAX + checksum_size) {}

FrameScanner::Read FrameScanner::append(std::vector<std::byte>& buffer, std::size_t count) {
  std::size_t filled = buffer.size();
  buffer.resize(filled + count);
  while (filled < buffer.size()) {
    Result<std::size_t> read = payload_->read(std::span(buffer).subspan(filled));
    if (!read || *read == 0) {
      buffer.resize(filled);
      if (!read) {
        read_error_ = std::move(read).error();
        return Read::failed;
      }
      return Read::ended;
    }
    filled += *read;
  }
  return Read::complete;
}

FrameScanner::Stop FrameScanner::stop(std::vector<std::byte>& frame) {
  return Stop{.held = std::move(frame), .read_error = std::move(read_error_)};
}

FrameScanner::Next FrameScanner::next(std::vector<std::byte>& frame) {
  for (;;) {
    frame.clear();
    switch (append(frame, magic_size)) {
      case Read::complete:
        break;
      case Read::ended:
        if (frame.empty() && after_frame_) {
          return End{};
        }
        return stop(frame);
      case Read::failed:
        return stop(frame);
    }
    const std::uint32_t magic = read_le32(frame, 0);
    if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
      if (std::optional<Stop> stopped = skip_skippable_frame(frame)) {
        return std::move(*stopped);
      }
      continue;
    }
    if (magic != ZSTD_MAGICNUMBER) {
      return stop(frame);  // a legacy frame, or no frame at all
    }
    break;
  }

  // The frame header, whose size its first byte after the magic tells.
  if (append(frame, 1) != Read::complete) {
    return stop(frame);
  }
  const std::size_t header_size = ZSTD_frameHeaderSize(frame.data(), frame.size());
  if (ZSTD_isError(header_size) || append(frame, header_size - frame.size()) != Read::complete) {
    return stop(frame);
  }
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 || header.frameType != ZSTD_frame ||
      header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.frameContentSize > max_content_size_ ||
      header.dictID != 0 || header.windowSize > max_window_size) {
    return stop(frame);
  }

  // Room for the most such a frame can take, made once by a buffer that is
  // reused: growing it step by step would leave smaller copies in the heap.
  frame.reserve(std::min(max_compressed_size_, ZSTD_compressBound(static_cast<std::size_t>(header.frameContentSize)) +
                                                   ZSTD_FRAMEHEADERSIZE_MAX + checksum_size));

  // The blocks, by their headers, up to the last one.
  for (bool last = false; !last;) {
    const std::size_t at = frame.size();
    if (append(frame, block_header_size) != Read::complete) {
      return stop(frame);
    }
    const std::uint32_t block = read_le16(frame, at) | std::to_integer<std::uint32_t>(frame[at + 2]) << 16;
    last = (block & 1) != 0;
    const unsigned type = (block >> 1) & 3;
    const std::size_t size = block >> 3;
    if (type != raw && type != run_length && type != compressed) {
      return stop(frame);
    }
    const std::size_t stored = type == run_length ? 1 : size;
    // The streaming decoder refuses a block that stores more than this on
    // its header (even the one byte of a run, in a frame of no content);
    // decoding a whole frame at once may not, so such a frame goes to it.
    if (stored > std::min<std::uint64_t>(header.windowSize, ZSTD_BLOCKSIZE_MAX) ||
        frame.size() + stored > max_compressed_size_ || append(frame, stored) != Read::complete) {
      return stop(frame);
    }
  }
  if (header.checksumFlag && append(frame, checksum_size) != Read::complete) {
    return stop(frame);
  }
  after_frame_ = true;
  return Frame{.content_size = static_cast<std::size_t>(header.frameContentSize)};
}

std::optional<FrameScanner::Stop> FrameScanner::skip_skippable_frame(std::vector<std::byte>& frame) {
  if (append(frame, skippable_header_size - magic_size) != Read::complete) {
    return stop(frame);
  }
  std::uint64_t left = read_le32(frame, magic_size);
  // What is skipped is not kept: if the payload ends inside it, the
  // decoder meets the same end after the header alone.
  std::vector<std::byte> skipped;
  while (left > 0) {
    skipped.clear();
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 64 << 10));
    if (append(skipped, piece) != Read::complete) {
      return stop(frame);
    }
    left -= piece;
  }
  after_frame_ = true;
  return std::nullopt;
}

}  // namespace pelorun
