/*
 * Makes zstd frames for tests, either through the library or by hand from raw blocks, and damages
 * them in known ways. In-memory sources feed such bytes to a reader, and a block reader records
 * how much arrived and how the stream ended. The sample data depends only on its size and seed, so
 * a failing case can be repeated.
 */
#include "support/zstd_frames.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_targetCBlockSize
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pelorun::testing {

std::string compress_frame(std::string_view data, const FrameSettings& settings) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, settings.level);
  // The checksum puts four bytes at the end of the frame, which with_wrong_checksum() relies on.
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  if (settings.window_log != 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, settings.window_log);
  }
  if (settings.target_block_size != 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_targetCBlockSize, static_cast<int>(settings.target_block_size));
  }
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  if (settings.content_size) {
    out.resize(ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size()));
  } else {
    // Feeding with "continue" first leaves the content size unknown.
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    // The call returns how much is still to be flushed, so zero means the frame's end, checksum
    // included, has been written.
    while (ZSTD_compressStream2(context, &output, &none, ZSTD_e_end) != 0) {
    }
    out.resize(output.pos);
  }
  ZSTD_freeCCtx(context);
  return out;
}

std::string raw_block_frame(std::string_view data, std::size_t block_size, bool content_size) {
  const auto le = [](std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
  };
  // Single segment with a 4-byte content size; or a 1 MiB window and no size.
  std::string frame = "\x28\xB5\x2F\xFD";
  // The window descriptor's exponent is 0x50 >> 3 = 10, and 2^(10 + 10) is 1 MiB. The explicit
  // length keeps the leading NUL in the string.
  frame += content_size ? "\xA0" + le(data.size(), 4) : std::string("\x00\x50", 2);
  std::size_t at = 0;
  // The body runs once even for empty data, because a frame needs a block marked last. With data,
  // block_size must be above zero or the position would not advance.
  do {
    const std::size_t size = std::min(block_size, data.size() - at);
    const bool last = at + size == data.size();
    // Bit 0 marks the last block, bits 1 and 2 are the type, and the size starts at bit 3: a last
    // block of 5 bytes is 1 | 40 = 0x29, stored as 29 00 00.
    frame += le(std::uint64_t{last} | size << 3, 3);  // type 0: raw
    frame += data.substr(at, size);
    at += size;
  } while (at < data.size());
  return frame;
}

std::string with_wrong_checksum(std::string frame) {
  // XOR with a nonzero value changes the byte whatever it was; the frame must not be empty.
  frame.back() = static_cast<char>(frame.back() ^ 0x55);
  return frame;
}

std::string sample_data(std::size_t size, std::uint64_t seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The generator wraps modulo 2^64 and steps for text bytes too. Noise uses its top byte, as
    // the low bits of such a generator repeat after short periods.
    seed = seed * 6364136223846793005 + 1442695040888963407;
    // Of every 3000 bytes the first 1000 are noise and the other 2000 are letters in runs of
    // seven: byte 1000 is 'a' + 142 % 26, an 'm'.
    data[i] = (i / 1000) % 3 == 0 ? static_cast<char>(seed >> 56) : static_cast<char>('a' + (i / 7) % 26);
  }
  return data;
}

Result<std::size_t> CountingSource::read(std::span<std::byte> buffer) {
  // Every call counts, including those that return 0 at the end.
  ++reads_;
  const std::size_t count = std::min(buffer.size(), bytes_.size() - position_);
  std::memcpy(buffer.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

Result<std::size_t> CountingSource::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  // Checked first so that the subtraction below cannot wrap. Reads at offsets leave both the
  // position and the read count alone.
  if (offset >= changed_.size()) {
    return 0;
  }
  const std::size_t count = std::min<std::size_t>(buffer.size(), changed_.size() - offset);
  std::memcpy(buffer.data(), changed_.data() + offset, count);
  return count;
}

PayloadStream stream_of(std::string_view bytes) {
  std::vector<std::byte> copy(bytes.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
  }
  return PayloadStream::from_memory(std::move(copy));
}

std::unique_ptr<ByteSource> source_of(std::string_view bytes) {
  return std::make_unique<PayloadStream>(stream_of(bytes));
}

std::vector<DamagedPayload> damaged_payloads(std::string_view payload, std::size_t step) {
  std::vector<DamagedPayload> damaged;
  // The step must not be zero. Ten bytes with step 4 give offsets 0, 4 and 8, so six payloads, and
  // the cut at 0 is an empty one.
  for (std::size_t offset = 0; offset < payload.size(); offset += step) {
    std::string flipped(payload);
    flipped[offset] = static_cast<char>(flipped[offset] ^ 0x5A);
    damaged.push_back({std::move(flipped), "offset " + std::to_string(offset) + " flipped"});
    damaged.push_back({std::string(payload.substr(0, offset)), "offset " + std::to_string(offset) + " cut"});
  }
  return damaged;
}

BlockOutcome read_blocks(ByteSource& source, std::size_t max_blocks) {
  BlockOutcome outcome;
  std::vector<std::byte> block(512);
  while (outcome.blocks < max_blocks) {
    std::size_t filled = 0;
    // Sources may return fewer bytes than asked, so reads are repeated until the block is full.
    while (filled < block.size()) {
      auto count = source.read(std::span(block).subspan(filled));
      if (!count) {
        outcome.error = count.error().text();
        return outcome;
      }
      // A partly filled block is dropped here, and error stays empty, just as when max_blocks is
      // reached.
      if (*count == 0) {
        return outcome;
      }
      filled += *count;
    }
    outcome.data.append(reinterpret_cast<const char*>(block.data()), block.size());
    ++outcome.blocks;
  }
  return outcome;
}

Status StringSink::write(std::span<const std::byte> bytes) {
  text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

}  // namespace pelorun::testing
