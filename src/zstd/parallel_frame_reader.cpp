#include "zstd/parallel_frame_reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_BLOCKSIZE_MAX
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "zstd/block_decoder.h"
#include "zstd/payload_frames.h"

namespace pelorun {

namespace {

// A chunk holds one decoding call's output: one block at most.
constexpr std::size_t chunk_capacity = ZSTD_BLOCKSIZE_MAX;
// How far the frame being read may be decoded ahead of the reader.
constexpr std::size_t read_frame_chunks = (std::size_t{1} << 20) / chunk_capacity;
// How far the frames after it may be decoded, per decoder beyond the first:
// half a frame each lets two decoders keep both busy, as the one on the next
// frame runs half a frame ahead while the reader goes through this one.
constexpr std::size_t ahead_chunks_per_decoder = payload_frame_size / 2 / chunk_capacity;
constexpr std::size_t max_ahead_chunks = 3 * ahead_chunks_per_decoder;

// One frame's bytes, read at their offsets in the payload.
class FrameBytes final : public ByteSource {
 public:
  FrameBytes(PayloadStream& payload, const FrameScanner::Frame& frame)
      : payload_(&payload), offset_(frame.offset), left_(frame.size) {}

  Result<std::size_t> read(std::span<std::byte> out) override {
    if (left_ == 0 || out.empty()) {
      return 0;
    }
    PELORUN_TRY_ASSIGN(const std::size_t count,
                       payload_->read_at(offset_, out.first(static_cast<std::size_t>(
                                                      std::min<std::uint64_t>(out.size(), left_)))));
    offset_ += count;
    left_ -= count;
    return count;
  }

 private:
  PayloadStream* payload_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

// The payload from where the scanner stopped: the bytes it had read of the
// frame there (read again at their offsets), then the rest of the payload,
// or the error reading it failed with.
class ResumedPayload final : public ByteSource {
 public:
  ResumedPayload(PayloadStream& payload, FrameScanner::Stop stop)
      : payload_(&payload), next_(stop.offset), scanned_(stop.scanned), read_error_(std::move(stop.read_error)) {}

  Result<std::size_t> read(std::span<std::byte> out) override {
    if (next_ < scanned_) {
      // Filled on from the rest, as one read of the payload would have been:
      // the legacy decoders' results depend on how their input is split.
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), scanned_ - next_));
      std::size_t count = 0;
      while (count < wanted) {
        PELORUN_TRY_ASSIGN(const std::size_t got, payload_->read_at(next_, out.subspan(count, wanted - count)));
        if (got == 0) {
          return fail(unexpected_end_error());  // the file was cut while being read
        }
        count += got;
        next_ += got;
      }
      if (count == out.size() || next_ < scanned_ || read_error_) {
        return count;
      }
      Result<std::size_t> more = payload_->read(out.subspan(count));
      if (!more) {
        read_error_ = std::move(more).error();
        return count;
      }
      return count + *more;
    }
    if (read_error_) {
      return fail(*read_error_);
    }
    return payload_->read(out);
  }

 private:
  PayloadStream* payload_;
  std::uint64_t next_;
  std::uint64_t scanned_;
  std::optional<Error> read_error_;
};

}  // namespace

int ParallelFrameReader::default_decoders() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, max_decoders);
}

ParallelFrameReader::ParallelFrameReader(PayloadStream payload, int decoders)
    : payload_(std::move(payload)),
      scanner_(payload_, payload_max_frame_size, max_window_size),
      buffer_limit_(read_frame_chunks +
                    std::min(static_cast<std::size_t>(decoders - 1) * ahead_chunks_per_decoder, max_ahead_chunks)),
      ahead_limit_(buffer_limit_ - read_frame_chunks) {}

Result<std::unique_ptr<ParallelFrameReader>> ParallelFrameReader::create(PayloadStream payload, int decoders) {
  decoders = decoders <= 0 ? default_decoders() : std::min(decoders, max_decoders);
  std::unique_ptr<ParallelFrameReader> reader(new ParallelFrameReader(std::move(payload), decoders));
  if (!reader->payload_.position()) {
    // Nothing to read frames again from: all of it in sequence.
    reader->scanner_done_ = true;
    reader->units_.emplace(0, Unit{.kind = Unit::Kind::rest, .chunks = {}, .stop = {}, .error = {}});
    return reader;
  }
  std::vector<DecompressionContext> contexts;
  for (int i = 0; i < decoders; ++i) {
    PELORUN_TRY_ASSIGN(DecompressionContext context, create_decompression_context());
    contexts.push_back(std::move(context));
  }
  for (DecompressionContext& context : contexts) {
    try {
      reader->threads_.emplace_back(
          [raw = reader.get(), context = std::move(context)]() mutable { raw->run_decoder(std::move(context)); });
    } catch (const std::system_error& error) {
      return fail(ErrorKind::other, std::string("failed to start a decoding thread: ") + error.what());
    }
  }
  return reader;
}

ParallelFrameReader::~ParallelFrameReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

std::unique_ptr<std::byte[]> ParallelFrameReader::take_buffer(std::uint64_t sequence) {
  std::unique_lock lock(mutex_);
  // The unit being read may always go on, so the reader never waits on
  // frames after it; those share what it leaves.
  changed_.wait(lock, [&] {
    return stopping_ || buffers_out_ < (sequence == reading_ ? buffer_limit_ : ahead_limit_);
  });
  if (stopping_) {
    return nullptr;
  }
  ++buffers_out_;
  if (free_.empty()) {
    return std::make_unique_for_overwrite<std::byte[]>(chunk_capacity);
  }
  auto buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void ParallelFrameReader::give_back(std::unique_ptr<std::byte[]> buffer) {
  if (buffer) {
    free_.push_back(std::move(buffer));
    --buffers_out_;
    changed_.notify_all();
  }
}

void ParallelFrameReader::publish(std::uint64_t sequence, Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    units_[sequence].chunks.push_back(std::move(chunk));
  }
  changed_.notify_all();
}

void ParallelFrameReader::publish_unit(std::uint64_t sequence, Unit unit) {
  {
    std::lock_guard lock(mutex_);
    units_.insert_or_assign(sequence, std::move(unit));
  }
  changed_.notify_all();
}

void ParallelFrameReader::run_decoder(DecompressionContext context) {
  for (;;) {
    std::uint64_t sequence = 0;
    FrameScanner::Next next;
    {
      std::lock_guard input(input_mutex_);
      if (scanner_done_) {
        return;  // another decoder met the end
      }
      sequence = next_to_scan_++;
      next = scanner_.next();
      scanner_done_ = !std::holds_alternative<FrameScanner::Frame>(next);
    }
    if (auto* stop = std::get_if<FrameScanner::Stop>(&next)) {
      publish_unit(sequence, Unit{.kind = Unit::Kind::rest, .chunks = {}, .stop = std::move(*stop), .error = {}});
      return;
    }
    if (std::holds_alternative<FrameScanner::End>(next)) {
      publish_unit(sequence, Unit{.kind = Unit::Kind::end, .chunks = {}, .stop = {}, .error = {}});
      return;
    }
    const auto& frame = std::get<FrameScanner::Frame>(next);
    // Checksums are checked here, so that a mismatch waits for the reader.
    Result<BlockDecoder> decoder =
        BlockDecoder::create(PayloadStream::whole(std::make_unique<FrameBytes>(payload_, frame)),
                             FrameChecksums::reported_at_frame_end, std::move(context));
    if (!decoder) {
      publish_unit(sequence,
                   Unit{.kind = Unit::Kind::failure, .chunks = {}, .stop = {}, .error = std::move(decoder).error()});
      return;  // its context is gone; the others go on
    }
    for (;;) {
      std::unique_ptr<std::byte[]> buffer = take_buffer(sequence);
      if (!buffer) {
        return;
      }
      Result<BlockDecoder::Step> step = decoder->decode(std::span(buffer.get(), chunk_capacity));
      Chunk chunk;
      if (!step) {
        chunk.error = std::move(step).error();
      } else if (step->payload_end) {
        chunk.unit_end = true;  // the frame's bytes are used up
      } else {
        chunk.size = step->size;
        chunk.frame_end = step->frame_end;
        chunk.checksum_mismatch = step->checksum_mismatch;
        if (chunk.size > 0) {
          chunk.data = std::move(buffer);
        }
      }
      if (buffer) {
        std::lock_guard lock(mutex_);
        give_back(std::move(buffer));
      }
      const bool last = chunk.error || chunk.unit_end || chunk.checksum_mismatch;
      publish(sequence, std::move(chunk));
      if (last) {
        break;
      }
    }
    context = std::move(*decoder).take_context();
  }
}

void ParallelFrameReader::next_chunk() {
  std::unique_lock lock(mutex_);
  give_back(std::move(current_.data));
  Unit& unit = units_.at(reading_);
  changed_.wait(lock, [&] { return !unit.chunks.empty(); });
  current_ = std::move(unit.chunks.front());
  unit.chunks.pop_front();
}

void ParallelFrameReader::next_unit() {
  std::unique_lock lock(mutex_);
  give_back(std::move(current_.data));
  current_ = Chunk{};
  if (state_ != State::between_units) {
    units_.erase(reading_++);
    changed_.notify_all();  // the decoder of the next unit may go on
  }
  changed_.wait(lock, [this] { return units_.contains(reading_); });
  Unit& unit = units_.at(reading_);
  switch (unit.kind) {
    case Unit::Kind::frame:
      state_ = State::frame;
      return;
    case Unit::Kind::end:
      state_ = State::end;
      return;
    case Unit::Kind::failure:
      state_ = State::failure;
      failure_ = std::move(unit.error);
      return;
    case Unit::Kind::rest:
      break;
  }
  FrameScanner::Stop stop = std::move(unit.stop);
  lock.unlock();
  if (Status started = start_rest(std::move(stop)); !started) {
    state_ = State::failure;
    failure_ = std::move(started).error();
  }
}

Status ParallelFrameReader::start_rest(FrameScanner::Stop stop) {
  PELORUN_TRY_ASSIGN(in_sequence_, DecodeAheadReader::create(PayloadStream::whole(
                                       std::make_unique<ResumedPayload>(payload_, std::move(stop)))));
  state_ = State::rest;
  return {};
}

Result<std::size_t> ParallelFrameReader::read(std::span<std::byte> out) {
  for (;;) {
    switch (state_) {
      case State::between_units:
        next_unit();
        break;
      case State::frame:
        if (current_.position < current_.size) {
          const std::size_t count = std::min(out.size(), current_.size - current_.position);
          std::memcpy(out.data(), current_.data.get() + current_.position, count);
          current_.position += count;
          return count;
        }
        if (current_.error) {
          return fail(*current_.error);
        }
        if (current_.checksum_mismatch) {
          return fail(checksum_mismatch_error());
        }
        if (current_.unit_end) {
          next_unit();
        } else {
          next_chunk();
        }
        break;
      case State::rest:
        return in_sequence_->read(out);
      case State::end:
        return 0;
      case State::failure:
        return fail(*failure_);
    }
  }
}

Status ParallelFrameReader::finish_frame() {
  if (state_ == State::between_units) {
    next_unit();
  }
  switch (state_) {
    case State::between_units:
    case State::end:
      return {};
    case State::frame:
      for (;;) {
        if (current_.error) {
          return fail(*current_.error);
        }
        if (current_.frame_end) {
          current_.position = current_.size;
          if (current_.checksum_mismatch) {
            return fail(checksum_mismatch_error());
          }
          return {};
        }
        if (current_.unit_end) {
          return {};  // only a frame of no blocks ends without a last chunk
        }
        next_chunk();
      }
    case State::rest:
      return in_sequence_->finish_frame();
    case State::failure:
      return fail(*failure_);
  }
  return {};
}

}  // namespace pelorun
