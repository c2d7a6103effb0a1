#include "zstd/frame_scanner.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_frameHeaderSize, ZSTD_BLOCKSIZE_MAX
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "base/little_endian.h"

namespace pelorun {

namespace {

constexpr std::size_t magic_size = 4;
constexpr std::size_t skippable_header_size = 8;
constexpr std::size_t block_header_size = 3;
constexpr std::size_t checksum_size = 4;
// What the streaming decoder accepts without being told otherwise.
constexpr std::uint64_t library_window_limit = std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT;

enum BlockType : unsigned { raw = 0, run_length = 1, compressed = 2 };

}  // namespace

// Bytes read from the payload, [begin, end) not yet scanned. A frame's bytes
// go into its digest as they are scanned, in runs rather than a header at a
// time: [hashed, begin) is scanned and not yet in it.
struct FrameScanner::Buffer {
  explicit Buffer(std::uint64_t start) : hasher(draw_digest_seed()), position(start), read_end(start) {}

  std::unique_ptr<std::byte[]> bytes = std::make_unique_for_overwrite<std::byte[]>(read_size);
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t hashed = 0;
  ScannedDigestHasher hasher;
  std::uint64_t position;  // the payload offset of bytes[begin]
  std::uint64_t read_end;  // the payload offset of bytes[end]: what has been read

  [[nodiscard]] std::size_t ready() const { return end - begin; }
  [[nodiscard]] std::span<const std::byte> view(std::size_t count) const { return {bytes.get() + begin, count}; }
  void pass(std::size_t count) {
    begin += count;
    position += count;
  }
  void hash_passed() {
    hasher.update(std::span(bytes.get() + hashed, begin - hashed));
    hashed = begin;
  }
  // A frame starts at `begin`.
  void start_frame() {
    hashed = begin;
    hasher.reset();
  }
  // Moves what is not yet scanned to the start, to read more after it.
  void compact() {
    hash_passed();
    std::memmove(bytes.get(), bytes.get() + begin, ready());
    end -= begin;
    begin = 0;
    hashed = 0;
  }
};

FrameScanner::FrameScanner(ByteSource& payload, std::uint64_t max_content_size, std::uint64_t max_window_size)
    : payload_(&payload),
      max_content_size_(max_content_size),
      max_window_size_(max_window_size),
      buffer_(std::make_unique<Buffer>(payload.position().value_or(0))) {}

FrameScanner::FrameScanner(FrameScanner&&) noexcept = default;
FrameScanner& FrameScanner::operator=(FrameScanner&&) noexcept = default;
FrameScanner::~FrameScanner() = default;

FrameScanner::Read FrameScanner::ensure(std::size_t count) {
  Buffer& buffer = *buffer_;
  if (buffer.ready() >= count) {
    return Read::complete;
  }
  buffer.compact();
  while (buffer.ready() < count) {
    Result<std::size_t> read = payload_->read(std::span(buffer.bytes.get() + buffer.end, read_size - buffer.end));
    if (!read) {
      read_error_ = std::move(read).error();
      return Read::failed;
    }
    if (*read == 0) {
      return Read::ended;
    }
    buffer.end += *read;
    buffer.read_end += *read;
  }
  return Read::complete;
}

FrameScanner::Read FrameScanner::skip(std::uint64_t count) {
  Buffer& buffer = *buffer_;
  while (count > 0) {
    if (buffer.ready() == 0) {
      if (const Read read = ensure(1); read != Read::complete) {
        return read;
      }
    }
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.ready()));
    buffer.pass(piece);
    count -= piece;
  }
  return Read::complete;
}

FrameScanner::Stop FrameScanner::stop(std::uint64_t frame_offset) {
  // The digest covers every byte read from the frame's start, scanned or not.
  Buffer& buffer = *buffer_;
  buffer.pass(buffer.ready());
  buffer.hash_passed();
  return Stop{.offset = frame_offset,
              .scanned = buffer.read_end,
              .digest = buffer.hasher.digest(),
              .read_error = std::move(read_error_)};
}

FrameScanner::Next FrameScanner::next() {
  Buffer& buffer = *buffer_;
  std::uint64_t start = 0;
  for (;;) {
    buffer.start_frame();
    start = buffer.position;
    switch (ensure(magic_size)) {
      case Read::complete:
        break;
      case Read::ended:
        if (buffer.ready() == 0 && after_frame_) {
          return End{};
        }
        return stop(start);
      case Read::failed:
        return stop(start);
    }
    const std::uint32_t magic = read_le32(buffer.view(magic_size), 0);
    if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
      // What is skipped is not handed over: if the payload ends inside it,
      // the decoder meets the same end after the header alone.
      if (ensure(skippable_header_size) != Read::complete) {
        return stop(start);
      }
      const std::uint32_t content_size = read_le32(buffer.view(skippable_header_size), magic_size);
      buffer.pass(skippable_header_size);
      if (skip(content_size) != Read::complete) {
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
  if (ensure(magic_size + 1) != Read::complete) {
    return stop(start);
  }
  const std::size_t header_size = ZSTD_frameHeaderSize(buffer.view(magic_size + 1).data(), magic_size + 1);
  if (ZSTD_isError(header_size) || ensure(header_size) != Read::complete) {
    return stop(start);
  }
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, buffer.view(header_size).data(), header_size) != 0 ||
      header.frameType != ZSTD_frame || header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
      header.frameContentSize > max_content_size_ || header.dictID != 0 || header.windowSize > library_window_limit ||
      std::min<std::uint64_t>(header.windowSize, header.frameContentSize) > max_window_size_) {
    return stop(start);
  }
  buffer.pass(header_size);

  // The blocks, by their headers, up to the last one.
  for (bool last = false; !last;) {
    if (ensure(block_header_size) != Read::complete) {
      return stop(start);
    }
    const std::span<const std::byte> block_header = buffer.view(block_header_size);
    const std::uint32_t block = read_le16(block_header, 0) | std::to_integer<std::uint32_t>(block_header[2]) << 16;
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
    if (stored > std::min<std::uint64_t>(header.windowSize, ZSTD_BLOCKSIZE_MAX)) {
      return stop(start);
    }
    buffer.pass(block_header_size);
    if (skip(stored) != Read::complete) {
      return stop(start);
    }
  }
  if (header.checksumFlag && skip(checksum_size) != Read::complete) {
    return stop(start);
  }
  after_frame_ = true;
  buffer.hash_passed();
  return Frame{.offset = start, .size = buffer.position - start, .digest = buffer.hasher.digest()};
}

}  // namespace pelorun
