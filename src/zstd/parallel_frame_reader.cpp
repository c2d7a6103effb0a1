#include "zstd/parallel_frame_reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // the buffer-less decoding calls, ZSTD_BLOCKSIZE_MAX
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "zstd/block_decoder.h"  // checksum_mismatch_error
#include "zstd/payload_frames.h"

namespace pelorun {

namespace {

constexpr std::size_t block_capacity = ZSTD_BLOCKSIZE_MAX;
// A block that does not fit at a ring's end goes to its start; the largest
// window and two blocks make sure that what it writes over there is older
// than the window, whatever the ring held.
constexpr std::size_t ring_size = ParallelFrameReader::max_window_size + 2 * block_capacity;
// A block's bytes, and as much again read ahead.
constexpr std::size_t input_capacity = 2 * block_capacity;
// How many chunks a waiting reader is woken for.
constexpr std::size_t chunks_per_wake = 4;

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

// Decodes frames with the library's buffer-less calls, straight into its
// ring (the library keeps no window of its own), one block per call.
class ParallelFrameReader::FrameDecoder {
 public:
  FrameDecoder(ParallelFrameReader& reader, int ring, DecompressionContext context)
      : reader_(&reader),
        ring_(ring),
        ring_bytes_(reader.rings_[static_cast<std::size_t>(ring)].bytes.get()),
        context_(std::move(context)),
        input_(std::make_unique_for_overwrite<std::byte[]>(input_capacity)) {}

  // Decodes `frame` as unit `sequence`, to its last chunk; false once the
  // reader is stopping.
  //
  // A block gets room for what remains of the frame's recorded content, at
  // most a whole block: as much as the streaming decoder gives it, or less,
  // so that a block decoded here is decoded there alike. A frame that fails
  // here is decoded again in sequence when the reader reaches it, which
  // fails where and as the streaming decoder does; so are bytes after the
  // frame, which only a payload changed since the scan can have.
  [[nodiscard]] bool decode(std::uint64_t sequence, const FrameScanner::Frame& frame) {
    FrameBytes bytes(reader_->payload_, frame);
    position_ = 0;
    filled_ = 0;
    header_size_ = 0;
    std::uint64_t delivered = 0;
    std::uint64_t content_left = ZSTD_CONTENTSIZE_UNKNOWN;
    if (const std::size_t begun = ZSTD_decompressBegin(context_.get()); ZSTD_isError(begun)) {
      return finish(sequence, Chunk::failure(zstd_error(begun)));
    }
    for (std::size_t needed = ZSTD_nextSrcSizeToDecompress(context_.get()); needed > 0;
         needed = ZSTD_nextSrcSizeToDecompress(context_.get())) {
      Result<std::size_t> ready = fill(bytes, needed);
      if (!ready) {
        return finish(sequence, Chunk::failure(std::move(ready).error()));
      }
      if (*ready < needed) {
        return finish(sequence, Chunk::decode_again(frame, delivered));
      }
      const std::span<const std::byte> input(input_.get() + position_, needed);
      const ZSTD_nextInputType_e type = ZSTD_nextInputType(context_.get());
      std::size_t offset = write_;
      std::size_t capacity = 0;
      if (type == ZSTDnit_frameHeader) {
        const std::size_t kept = std::min(needed, header_.size() - header_size_);
        std::memcpy(header_.data() + header_size_, input.data(), kept);
        header_size_ += kept;
      } else if (type == ZSTDnit_blockHeader && content_left == ZSTD_CONTENTSIZE_UNKNOWN) {
        ZSTD_frameHeader header{};
        if (ZSTD_getFrameHeader(&header, header_.data(), header_size_) == 0) {
          content_left = header.frameContentSize;
        }
      } else if (type == ZSTDnit_block || type == ZSTDnit_lastBlock) {
        // The library may write anywhere in the room it is given, so all
        // of it must hold nothing the reader has still to read.
        capacity = static_cast<std::size_t>(std::min<std::uint64_t>(block_capacity, content_left));
        offset = write_ + capacity <= ring_size ? write_ : 0;
        if (!reader_->wait_for_room(ring_, write_, offset, capacity)) {
          return false;
        }
      }
      const std::size_t produced =
          ZSTD_decompressContinue(context_.get(), ring_bytes_ + offset, capacity, input.data(), input.size());
      if (ZSTD_isError(produced)) {
        if (ZSTD_getErrorCode(produced) == ZSTD_error_checksum_wrong) {
          // Every byte of the frame is out; the reader meets this past them.
          return finish(sequence, Chunk::frame_ended(true));
        }
        return finish(sequence, Chunk::decode_again(frame, delivered));
      }
      position_ += needed;
      if (produced > 0) {
        write_ = offset + produced;
        delivered += produced;
        if (content_left != ZSTD_CONTENTSIZE_UNKNOWN) {
          content_left -= produced;
        }
        reader_->publish(sequence, Chunk::of_bytes(ring_, offset, produced));
      }
    }
    Result<std::size_t> more = fill(bytes, 1);
    if (!more) {
      return finish(sequence, Chunk::failure(std::move(more).error()));
    }
    if (*more > 0) {
      return finish(sequence, Chunk::decode_again(frame, delivered));
    }
    reader_->publish(sequence, Chunk::frame_ended(false));
    return finish(sequence, Chunk::unit_ended());
  }

 private:
  bool finish(std::uint64_t sequence, Chunk last) {
    reader_->publish(sequence, std::move(last));
    return true;
  }

  // Makes `count` bytes of input ready at position_, or as many as the
  // frame's bytes still hold; gives how many are ready.
  Result<std::size_t> fill(FrameBytes& bytes, std::size_t count) {
    if (filled_ - position_ < count) {
      std::memmove(input_.get(), input_.get() + position_, filled_ - position_);
      filled_ -= position_;
      position_ = 0;
      while (filled_ < count) {
        PELORUN_TRY_ASSIGN(const std::size_t read,
                           bytes.read(std::span(input_.get() + filled_, input_capacity - filled_)));
        if (read == 0) {
          break;
        }
        filled_ += read;
      }
    }
    return filled_ - position_;
  }

  ParallelFrameReader* reader_;
  int ring_;
  std::byte* ring_bytes_;
  DecompressionContext context_;
  std::unique_ptr<std::byte[]> input_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  std::size_t write_ = 0;  // where the ring's last block ended
  std::array<std::byte, ZSTD_FRAMEHEADERSIZE_MAX> header_{};
  std::size_t header_size_ = 0;
};

int ParallelFrameReader::default_decoders() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, max_decoders);
}

ParallelFrameReader::ParallelFrameReader(PayloadStream payload)
    : payload_(std::move(payload)), scanner_(payload_, payload_max_frame_size, max_window_size) {}

Result<std::unique_ptr<ParallelFrameReader>> ParallelFrameReader::create(PayloadStream payload, int decoders) {
  decoders = decoders <= 0 ? default_decoders() : std::min(decoders, max_decoders);
  std::unique_ptr<ParallelFrameReader> reader(new ParallelFrameReader(std::move(payload)));
  if (!reader->payload_.position()) {
    // Nothing to read frames again from: all of it in sequence.
    reader->scanner_done_ = true;
    reader->units_.emplace(0, Unit{.kind = Unit::Kind::rest, .chunks = {}, .stop = {}});
    return reader;
  }
  std::vector<DecompressionContext> contexts;
  for (int i = 0; i < decoders; ++i) {
    PELORUN_TRY_ASSIGN(DecompressionContext context, create_decompression_context());
    contexts.push_back(std::move(context));
    // Pages the decoder never writes to are never touched.
    reader->rings_.emplace_back().bytes = std::make_unique_for_overwrite<std::byte[]>(ring_size);
  }
  for (int i = 0; i < decoders; ++i) {
    try {
      reader->threads_.emplace_back([raw = reader.get(), i, context = std::move(contexts[static_cast<std::size_t>(i)])]() mutable {
        raw->run_decoder(i, std::move(context));
      });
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
  for (Ring& ring : rings_) {
    ring.half_read.notify_all();
  }
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

bool ParallelFrameReader::wait_for_room(int ring, std::size_t write, std::size_t offset, std::size_t size) {
  Ring& decoded_into = rings_[static_cast<std::size_t>(ring)];
  const std::deque<std::size_t>& unread = decoded_into.unread;
  const auto free = [&] {
    if (unread.empty()) {
      return true;
    }
    // The unread bytes run from the oldest unread chunk to where the
    // decoder writes, wrapping at the ring's end when they must.
    const std::size_t oldest = unread.front();
    if (oldest < write) {
      return offset + size <= oldest || offset >= write;
    }
    return offset >= write && offset + size <= oldest;
  };
  std::unique_lock lock(mutex_);
  if (!free()) {
    // Woken again once half the ring is read, not for every chunk.
    decoded_into.half_read.wait(
        lock, [&] { return stopping_ || (free() && decoded_into.unread_bytes <= ring_size / 2); });
  }
  return !stopping_;
}

void ParallelFrameReader::publish(std::uint64_t sequence, Chunk chunk) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (chunk.size > 0) {
      Ring& ring = rings_[static_cast<std::size_t>(chunk.ring)];
      ring.unread.push_back(chunk.offset);
      ring.unread_bytes += chunk.size;
    }
    std::deque<Chunk>& chunks = units_[sequence].chunks;
    const bool last = chunk.last();
    chunks.push_back(std::move(chunk));
    // What the reader waits for (see next_chunk and next_unit).
    wake = sequence == reading_ && (chunks.size() == 1 || chunks.size() >= chunks_per_wake || last);
  }
  if (wake) {
    published_.notify_one();
  }
}

void ParallelFrameReader::publish_unit(std::uint64_t sequence, Unit unit) {
  {
    std::lock_guard lock(mutex_);
    units_.insert_or_assign(sequence, std::move(unit));
  }
  published_.notify_one();
}

void ParallelFrameReader::run_decoder(int ring, DecompressionContext context) {
  FrameDecoder decoder(*this, ring, std::move(context));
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
      publish_unit(sequence, Unit{.kind = Unit::Kind::rest, .chunks = {}, .stop = std::move(*stop)});
      return;
    }
    if (std::holds_alternative<FrameScanner::End>(next)) {
      publish_unit(sequence, Unit{.kind = Unit::Kind::end, .chunks = {}, .stop = {}});
      return;
    }
    if (!decoder.decode(sequence, std::get<FrameScanner::Frame>(next))) {
      return;
    }
  }
}

void ParallelFrameReader::release_current() {
  if (current_.size > 0) {
    Ring& ring = rings_[static_cast<std::size_t>(current_.ring)];
    ring.unread.pop_front();
    const bool was_over_half = ring.unread_bytes > ring_size / 2;
    ring.unread_bytes -= current_.size;
    if (was_over_half && ring.unread_bytes <= ring_size / 2) {
      ring.half_read.notify_one();  // what its decoder waits for when full
    }
  }
  current_ = Chunk{};
}

void ParallelFrameReader::next_chunk() {
  std::unique_lock lock(mutex_);
  release_current();
  Unit& unit = units_.at(reading_);
  if (unit.chunks.empty()) {
    // Woken again once a few chunks are there, or the frame's last.
    published_.wait(lock, [&] {
      return unit.chunks.size() >= chunks_per_wake || (!unit.chunks.empty() && unit.chunks.back().last());
    });
  }
  current_ = std::move(unit.chunks.front());
  unit.chunks.pop_front();
}

void ParallelFrameReader::next_unit() {
  std::unique_lock lock(mutex_);
  release_current();
  if (state_ != State::between_units) {
    units_.erase(reading_++);
  }
  published_.wait(lock, [this] { return units_.contains(reading_); });
  Unit& unit = units_.at(reading_);
  switch (unit.kind) {
    case Unit::Kind::frame:
      state_ = State::frame;
      return;
    case Unit::Kind::end:
      state_ = State::end;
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

Status ParallelFrameReader::start_again(const FrameScanner::Frame& frame, std::uint64_t skip) {
  PELORUN_TRY_ASSIGN(in_sequence_,
                     DecodeAheadReader::create(PayloadStream::whole(std::make_unique<FrameBytes>(payload_, frame))));
  state_ = State::again;
  std::vector<std::byte> passed(64 * 1024);
  while (skip > 0) {
    PELORUN_TRY_ASSIGN(const std::size_t count,
                       in_sequence_->read(std::span(passed).first(
                           static_cast<std::size_t>(std::min<std::uint64_t>(skip, passed.size())))));
    if (count == 0) {
      return fail(unexpected_end_error());
    }
    skip -= count;
  }
  return {};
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
          std::memcpy(out.data(),
                      rings_[static_cast<std::size_t>(current_.ring)].bytes.get() + current_.offset + current_.position,
                      count);
          current_.position += count;
          return count;
        }
        if (current_.error) {
          return fail(*current_.error);
        }
        if (current_.checksum_mismatch) {
          return fail(checksum_mismatch_error());
        }
        if (current_.again) {
          PELORUN_TRY(start_again(*current_.again, current_.skip));
        } else if (current_.unit_end) {
          next_unit();
        } else {
          next_chunk();
        }
        break;
      case State::again: {
        PELORUN_TRY_ASSIGN(const std::size_t count, in_sequence_->read(out));
        if (count > 0) {
          return count;
        }
        next_unit();  // it decoded after all, to its end
        break;
      }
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
        if (current_.again) {
          PELORUN_TRY(start_again(*current_.again, current_.skip));
          return in_sequence_->finish_frame();
        }
        if (current_.unit_end) {
          return {};  // only a frame of no blocks ends without a last chunk
        }
        next_chunk();
      }
    case State::again:
    case State::rest:
      return in_sequence_->finish_frame();
    case State::failure:
      return fail(*failure_);
  }
  return {};
}

}  // namespace pelorun
