#include "zstd/decode_ahead_reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_BLOCKSIZE_MAX
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/worker_threads.h"
#include "zstd/block_decoder.h"
#include "zstd/decode_outcome.h"

namespace pelorun {

namespace {

// A chunk holds one decoding call's output: one block at most.
constexpr std::size_t chunk_capacity = ZSTD_BLOCKSIZE_MAX;

// One decoding call's output and what the reader meets after it.
struct Chunk {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;
  std::size_t position = 0;
  DecodeOutcome after = DecodeOutcome::frame_goes_on;
  std::optional<Error> error;  // after a failure
};

}  // namespace

struct DecodeAheadReader::Queue {
  WorkerThreads workers{"failed to start the decoding thread: "};
  // Under workers.mutex():
  std::deque<Chunk> ready;
  std::vector<std::unique_ptr<std::byte[]>> free;
  bool out_of_memory = false;  // the decoding thread has ended after the chunks ready

  Chunk current;  // reader side, outside the lock

  ~Queue() { workers.stop(); }

  // Decoder side: a free buffer, or nothing once stopped.
  std::unique_ptr<std::byte[]> take_free_buffer() {
    std::unique_lock lock(workers.mutex());
    workers.changed().wait(lock, [this] { return workers.stopping() || !free.empty(); });
    if (workers.stopping()) {
      return nullptr;
    }
    auto buffer = std::move(free.back());
    free.pop_back();
    return buffer;
  }

  void publish(Chunk chunk) {
    {
      std::lock_guard lock(workers.mutex());
      ready.push_back(std::move(chunk));
    }
    workers.changed().notify_all();
  }

  // The decoding thread. Memory running out there ends decoding, and the
  // reader meets it as an error once it has read what came before.
  void run(BlockDecoder decoder) noexcept {
    try {
      decode(decoder);
    } catch (const std::bad_alloc&) {
      {
        std::lock_guard lock(workers.mutex());
        out_of_memory = true;
      }
      workers.changed().notify_all();
    }
  }

  void decode(BlockDecoder& decoder) {
    for (;;) {
      std::unique_ptr<std::byte[]> buffer = take_free_buffer();
      if (!buffer) {
        return;
      }
      Result<BlockDecoder::Step> step = decoder.decode(std::span(buffer.get(), chunk_capacity));
      if (!step) {
        publish(Chunk{.data = {}, .size = 0, .position = 0, .after = DecodeOutcome::failure,
                      .error = std::move(step).error()});
        return;
      }
      if (step->outcome == DecodeOutcome::payload_end) {
        publish(Chunk{.data = {}, .size = 0, .position = 0, .after = DecodeOutcome::payload_end, .error = {}});
        return;
      }
      // Bytes, or a frame's end: that goes over even without bytes, as
      // finish_frame() waits for it. A wrong checksum is held back on the
      // frame's last chunk: only a reader that goes past its last byte meets it.
      const DecodeOutcome after = step->outcome;
      publish(Chunk{.data = std::move(buffer), .size = step->size, .position = 0, .after = after, .error = {}});
      if (after == DecodeOutcome::checksum_mismatch) {
        return;
      }
    }
  }
};

DecodeAheadReader::DecodeAheadReader() : queue_(std::make_unique<Queue>()) {}

Result<std::unique_ptr<DecodeAheadReader>> DecodeAheadReader::create(std::unique_ptr<ByteSource> payload) {
  // Checksums are checked by the decoder itself, so that a mismatch can wait
  // until the reader reaches it.
  PELORUN_TRY_ASSIGN(BlockDecoder decoder,
                     BlockDecoder::create(std::move(payload), FrameChecksums::reported_at_frame_end));
  std::unique_ptr<DecodeAheadReader> reader(new DecodeAheadReader());
  Queue& queue = *reader->queue_;
  for (std::size_t i = 0; i < queue_depth; ++i) {
    queue.free.push_back(std::make_unique_for_overwrite<std::byte[]>(chunk_capacity));
  }
  auto decode = [&queue, decoder = std::move(decoder)]() mutable { queue.run(std::move(decoder)); };
  PELORUN_TRY(queue.workers.start(std::move(decode)));
  return reader;
}

DecodeAheadReader::~DecodeAheadReader() = default;

void DecodeAheadReader::next_chunk() {
  Queue& queue = *queue_;
  std::unique_lock lock(queue.workers.mutex());
  if (queue.current.data) {
    queue.free.push_back(std::move(queue.current.data));
    queue.workers.changed().notify_all();
  }
  queue.workers.changed().wait(lock, [&queue] { return !queue.ready.empty() || queue.out_of_memory; });
  if (queue.ready.empty()) {
    queue.current = Chunk{.data = {}, .size = 0, .position = 0, .after = DecodeOutcome::failure,
                          .error = decoding_out_of_memory_error()};
    return;
  }
  queue.current = std::move(queue.ready.front());
  queue.ready.pop_front();
}

Result<std::size_t> DecodeAheadReader::read(std::span<std::byte> out) {
  Chunk& current = queue_->current;
  for (;;) {
    if (current.position < current.size) {
      const std::size_t count = std::min(out.size(), current.size - current.position);
      std::memcpy(out.data(), current.data.get() + current.position, count);
      current.position += count;
      return count;
    }
    switch (current.after) {
      case DecodeOutcome::frame_goes_on:
      case DecodeOutcome::frame_end:
        next_chunk();
        break;
      case DecodeOutcome::checksum_mismatch:
        return fail(checksum_mismatch_error());
      case DecodeOutcome::payload_end:
        return 0;  // the end, and every later read
      case DecodeOutcome::failure:
        return fail(*current.error);
    }
  }
}

Status DecodeAheadReader::finish_frame() {
  Chunk& current = queue_->current;
  for (;;) {
    switch (current.after) {
      case DecodeOutcome::frame_goes_on:
        next_chunk();
        break;
      case DecodeOutcome::frame_end:
        current.position = current.size;
        return {};
      case DecodeOutcome::checksum_mismatch:
        current.position = current.size;
        return fail(checksum_mismatch_error());
      case DecodeOutcome::payload_end:
        return {};
      case DecodeOutcome::failure:
        return fail(*current.error);
    }
  }
}

}  // namespace pelorun
