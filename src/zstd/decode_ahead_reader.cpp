#include "zstd/decode_ahead_reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_BLOCKSIZE_MAX
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

namespace pelorun {

namespace {

// A chunk holds one decoding call's output: one block at most.
constexpr std::size_t chunk_capacity = ZSTD_BLOCKSIZE_MAX;

}  // namespace

Result<std::unique_ptr<DecodeAheadReader>> DecodeAheadReader::create(PayloadStream payload) {
  // Checksums are checked by the decoder itself, so that a mismatch can wait
  // until the reader reaches it.
  PELORUN_TRY_ASSIGN(BlockDecoder decoder,
                     BlockDecoder::create(std::move(payload), FrameChecksums::reported_at_frame_end));
  std::unique_ptr<DecodeAheadReader> reader(new DecodeAheadReader());
  for (std::size_t i = 0; i < queue_depth; ++i) {
    reader->free_.push_back(std::make_unique_for_overwrite<std::byte[]>(chunk_capacity));
  }
  try {
    reader->thread_ = std::thread(&DecodeAheadReader::run, reader.get(), std::move(decoder));
  } catch (const std::system_error& error) {
    return fail(ErrorKind::other, std::string("failed to start the decoding thread: ") + error.what());
  }
  return reader;
}

DecodeAheadReader::~DecodeAheadReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::unique_ptr<std::byte[]> DecodeAheadReader::take_free_buffer() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
  if (stopping_) {
    return nullptr;
  }
  auto buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void DecodeAheadReader::publish(Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(chunk));
  }
  changed_.notify_all();
}

void DecodeAheadReader::run(BlockDecoder decoder) {
  for (;;) {
    std::unique_ptr<std::byte[]> buffer = take_free_buffer();
    if (!buffer) {
      return;
    }
    Result<BlockDecoder::Step> step = decoder.decode(std::span(buffer.get(), chunk_capacity));
    if (!step) {
      publish(Chunk::failure(std::move(step).error()));
      return;
    }
    if (step->payload_end) {
      publish(Chunk::end_of_data());
      return;
    }
    // Bytes, or a frame's end: that goes over even without bytes, as
    // finish_frame() waits for it.
    Chunk chunk = Chunk::of_data(std::move(buffer), step->size);
    chunk.frame_end = step->frame_end;
    // Held back on the frame's last chunk: only a reader that goes past the
    // frame's last byte meets it.
    chunk.checksum_mismatch = step->checksum_mismatch;
    publish(std::move(chunk));
    if (step->checksum_mismatch) {
      return;
    }
  }
}

void DecodeAheadReader::next_chunk() {
  std::unique_lock lock(mutex_);
  if (current_.data) {
    free_.push_back(std::move(current_.data));
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return !ready_.empty(); });
  current_ = std::move(ready_.front());
  ready_.pop_front();
}

Result<std::size_t> DecodeAheadReader::read(std::span<std::byte> out) {
  while (current_.position == current_.size && !current_.error && !current_.end) {
    if (current_.checksum_mismatch) {
      return fail(checksum_mismatch_error());
    }
    next_chunk();
  }
  if (current_.error) {
    return fail(*current_.error);
  }
  if (current_.position == current_.size) {
    return 0;  // the end, and every later read
  }
  const std::size_t count = std::min(out.size(), current_.size - current_.position);
  std::memcpy(out.data(), current_.data.get() + current_.position, count);
  current_.position += count;
  return count;
}

Status DecodeAheadReader::finish_frame() {
  for (;;) {
    if (current_.error) {
      return fail(*current_.error);
    }
    if (current_.end) {
      return {};
    }
    if (current_.frame_end) {
      current_.position = current_.size;
      if (current_.checksum_mismatch) {
        return fail(checksum_mismatch_error());
      }
      return {};
    }
    next_chunk();
  }
}

}  // namespace pelorun
