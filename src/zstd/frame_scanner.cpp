#include "zstd/frame_scanner.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_frameHeaderSize, ZSTD_BLOCKSIZE_MAX
#include <zstd.h>

#include <algorithm>

#include "base/little_endian.h"

namespace pelorun {

namespace {

constexpr std::size_t magic_size = 4;
constexpr std::size_t skippable_header_size = 8;
constexpr std::size_t block_header_size = 3;
constexpr std::size_t checksum_size = 4;
constexpr std::size_t dropped_capacity = 64 << 10;
// What the streaming decoder accepts without being told otherwise.
constexpr std::uint64_t library_window_limit = std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT;

enum BlockType : unsigned { raw = 0, run_length = 1, compressed = 2 };

}  // namespace

FrameScanner::FrameScanner(ByteSource& payload, std::uint64_t max_content_size, std::uint64_t max_window_size)
    : payload_(&payload),
      max_content_size_(max_content_size),
      max_window_size_(max_window_size),
      position_(payload.position().value_or(0)),
      dropped_(std::make_unique_for_overwrite<std::byte[]>(dropped_capacity)) {}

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
    position_ += *read;
  }
  return Read::complete;
}

FrameScanner::Read FrameScanner::skip(std::uint64_t count) {
  while (count > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, dropped_capacity));
    Result<std::size_t> read = payload_->read(std::span(dropped_.get(), piece));
    if (!read) {
      read_error_ = std::move(read).error();
      return Read::failed;
    }
    if (*read == 0) {
      return Read::ended;
    }
    count -= *read;
    position_ += *read;
  }
  return Read::complete;
}

FrameScanner::Stop FrameScanner::stop(std::uint64_t frame_offset) {
  return Stop{.offset = frame_offset, .scanned = position_, .read_error = std::move(read_error_)};
}

FrameScanner::Next FrameScanner::next() {
  std::uint64_t start = 0;
  for (;;) {
    start = position_;
    header_.clear();
    switch (append(header_, magic_size)) {
      case Read::complete:
        break;
      case Read::ended:
        if (header_.empty() && after_frame_) {
          return End{};
        }
        return stop(start);
      case Read::failed:
        return stop(start);
    }
    const std::uint32_t magic = read_le32(header_, 0);
    if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
      // What is skipped is not handed over: if the payload ends inside it,
      // the decoder meets the same end after the header alone.
      if (append(header_, skippable_header_size - magic_size) != Read::complete ||
          skip(read_le32(header_, magic_size)) != Read::complete) {
        return stop(start);
      }
      after_frame_ = true;
      continue;
    }
    if (magic != ZSTD_MAGICNUMBER) {
      return stop(start);  // a legacy frame, or no frame at all
    }
    break;
  }

  // The frame header, whose size its first byte after the magic tells.
  if (append(header_, 1) != Read::complete) {
    return stop(start);
  }
  const std::size_t header_size = ZSTD_frameHeaderSize(header_.data(), header_.size());
  if (ZSTD_isError(header_size) || append(header_, header_size - header_.size()) != Read::complete) {
    return stop(start);
  }
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, header_.data(), header_.size()) != 0 || header.frameType != ZSTD_frame ||
      header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.frameContentSize > max_content_size_ ||
      header.dictID != 0 || header.windowSize > library_window_limit ||
      std::min<std::uint64_t>(header.windowSize, header.frameContentSize) > max_window_size_) {
    return stop(start);
  }

  // The blocks, by their headers, up to the last one.
  for (bool last = false; !last;) {
    header_.clear();
    if (append(header_, block_header_size) != Read::complete) {
      return stop(start);
    }
    const std::uint32_t block = read_le16(header_, 0) | std::to_integer<std::uint32_t>(header_[2]) << 16;
    last = (block & 1) != 0;
    const unsigned type = (block >> 1) & 3;
    const std::size_t size = block >> 3;
    if (type != raw && type != run_length && type != compressed) {
      return stop(start);
    }
    const std::size_t stored = type == run_length ? 1 : size;
    // The streaming decoder refuses a block that stores more than this on
    // its header (even the one byte of a run, in a frame of no content); it
    // is left to the decoder in sequence, which reports it there.
    if (stored > std::min<std::uint64_t>(header.windowSize, ZSTD_BLOCKSIZE_MAX) || skip(stored) != Read::complete) {
      return stop(start);
    }
  }
  if (header.checksumFlag && skip(checksum_size) != Read::complete) {
    return stop(start);
  }
  after_frame_ = true;
  return Frame{.offset = start, .size = position_ - start};
}

}  // namespace pelorun
