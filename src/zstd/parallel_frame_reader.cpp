#include "zstd/parallel_frame_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/worker_threads.h"
#include "zstd/block_decoder.h"  // checksum_mismatch_error
#include "zstd/decode_ahead_reader.h"
#include "zstd/decode_outcome.h"
#include "zstd/frame_decoder.h"
#include "zstd/frame_scanner.h"

namespace pelorun {

namespace {

constexpr std::size_t ring_size = FrameDecoder::ring_size(ParallelFrameReader::max_window_size);
// How many chunks a waiting reader is woken for.
constexpr std::size_t chunks_per_wake = 4;

// The payload from where the scanner stopped: the bytes it had read of the
// frame there (read again at their offsets), then the rest of the payload,
// or the error reading it failed with.
class ResumedPayload final : public ByteSource {
 public:
  ResumedPayload(ByteSource& payload, FrameScanner::Stop stop)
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
  ByteSource* payload_;
  std::uint64_t next_;
  std::uint64_t scanned_;
  std::optional<Error> read_error_;
};

}  // namespace

// The scanner the decoders share, their rings, the units they hand over in
// payload order, and the reader's place among them.
struct ParallelFrameReader::Pool {
  // One decoder's ring and how much of it the reader holds.
  struct Ring {
    std::unique_ptr<std::byte[]> bytes;
    std::deque<std::size_t> unread;  // where each chunk not yet read starts, oldest first
    std::size_t unread_bytes = 0;
    std::condition_variable half_read;  // what its decoder waits for when it is full
  };

  // One piece of the payload, in payload order.
  struct Unit {
    enum class Kind {
      frame,  // its chunks, as they are decoded, in `ring`
      rest,   // the rest of the payload, in sequence from `stop`
      end,    // the payload ended cleanly
    } kind = Kind::frame;
    int ring = -1;
    std::deque<FrameChunk> chunks;
    FrameScanner::Stop stop;
  };

  // Where one frame's chunks go: the ring's reader, as unit `sequence`.
  class UnitOutput final : public FrameChunkReader {
   public:
    UnitOutput(Pool& pool, int ring, std::uint64_t sequence) : pool_(&pool), ring_(ring), sequence_(sequence) {}
    bool wait_for_room(std::size_t write, std::size_t offset, std::size_t size) override {
      return pool_->wait_for_room(ring_, write, offset, size);
    }
    void publish(FrameChunk chunk) override { pool_->publish(sequence_, ring_, std::move(chunk)); }

   private:
    Pool* pool_;
    int ring_;
    std::uint64_t sequence_;
  };

  explicit Pool(ByteSource& source)
      : payload(&source), scanner(source, payload_max_frame_size, max_window_size) {}

  // Stops every decoder at its next chunk and waits for them.
  ~Pool() {
    workers.stop([this] {
      for (Ring& ring : rings) {
        ring.half_read.notify_all();
      }
    });
  }

  void run_decoder(int ring, FrameDecoder& decoder);
  // Decoder side: waits until `size` bytes at `offset` of the ring hold
  // nothing unread, the decoder writing at `write`; false once stopping.
  [[nodiscard]] bool wait_for_room(int ring, std::size_t write, std::size_t offset, std::size_t size);
  void publish(std::uint64_t sequence, int ring, FrameChunk chunk);
  void publish_unit(std::uint64_t sequence, Unit unit);

  // Reader side: the next chunk of the frame being read, or the next unit.
  void next_chunk();
  void next_unit();
  void release_current();  // under the lock
  [[nodiscard]] Status start_rest(FrameScanner::Stop stop);
  [[nodiscard]] Status start_again(const DecodeAgain& again);
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out);
  [[nodiscard]] Status finish_frame();

  ByteSource* payload;

  std::mutex input_mutex;  // the scanner and the sequence numbers it hands out
  FrameScanner scanner;
  std::uint64_t next_to_scan = 0;
  bool scanner_done = false;  // it reached the end or stopped

  // Decoders and the reader each wait for the other in batches, not a block
  // at a time: waking a thread per block cost more than the decoding saved.
  // The reader waits on workers.changed() for a unit or a few chunks.
  WorkerThreads workers{"failed to start a decoding thread: "};
  // Under workers.mutex():
  std::map<std::uint64_t, Unit> units;
  std::deque<Ring> rings;  // one per decoder, made before they start
  std::uint64_t reading = 0;  // the unit the reader is in

  // Reader side, outside the lock. `failure`: the rest could not be started.
  enum class State { between_units, frame, again, rest, end, failure } state = State::between_units;
  FrameChunk current;
  int current_ring = -1;
  std::size_t position = 0;  // read of the current chunk
  std::unique_ptr<DecodeAheadReader> in_sequence;
  std::optional<Error> failure;
};

int ParallelFrameReader::default_decoders() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, max_decoders);
}

ParallelFrameReader::ParallelFrameReader(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

ParallelFrameReader::~ParallelFrameReader() = default;

Result<std::unique_ptr<ParallelFrameReader>> ParallelFrameReader::create(ByteSource& payload, int decoders) {
  decoders = decoders <= 0 ? default_decoders() : std::min(decoders, max_decoders);
  auto pool = std::make_unique<Pool>(payload);
  if (!payload.position()) {
    // Nothing to read frames again from: all of it in sequence.
    pool->scanner_done = true;
    pool->units.emplace(0, Pool::Unit{.kind = Pool::Unit::Kind::rest, .ring = -1, .chunks = {}, .stop = {}});
    return std::unique_ptr<ParallelFrameReader>(new ParallelFrameReader(std::move(pool)));
  }
  std::vector<FrameDecoder> frame_decoders;
  for (int i = 0; i < decoders; ++i) {
    // Pages the decoder never writes to are never touched.
    Pool::Ring& ring = pool->rings.emplace_back();
    ring.bytes = std::make_unique_for_overwrite<std::byte[]>(ring_size);
    PELORUN_TRY_ASSIGN(FrameDecoder decoder, FrameDecoder::create(payload, std::span(ring.bytes.get(), ring_size)));
    frame_decoders.push_back(std::move(decoder));
  }
  for (int i = 0; i < decoders; ++i) {
    auto decode = [raw = pool.get(), i, decoder = std::move(frame_decoders[static_cast<std::size_t>(i)])]() mutable {
      raw->run_decoder(i, decoder);
    };
    PELORUN_TRY(pool->workers.start(std::move(decode)));
  }
  return std::unique_ptr<ParallelFrameReader>(new ParallelFrameReader(std::move(pool)));
}

Result<std::size_t> ParallelFrameReader::read(std::span<std::byte> out) { return pool_->read(out); }

Status ParallelFrameReader::finish_frame() { return pool_->finish_frame(); }

bool ParallelFrameReader::Pool::wait_for_room(int ring, std::size_t write, std::size_t offset, std::size_t size) {
  Ring& decoded_into = rings[static_cast<std::size_t>(ring)];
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
  std::unique_lock lock(workers.mutex());
  if (!free()) {
    // Woken again once half the ring is read, not for every chunk.
    decoded_into.half_read.wait(
        lock, [&] { return workers.stopping() || (free() && decoded_into.unread_bytes <= ring_size / 2); });
  }
  return !workers.stopping();
}

void ParallelFrameReader::Pool::publish(std::uint64_t sequence, int ring, FrameChunk chunk) {
  bool wake = false;
  {
    std::lock_guard lock(workers.mutex());
    if (chunk.size > 0) {
      Ring& decoded_into = rings[static_cast<std::size_t>(ring)];
      decoded_into.unread.push_back(chunk.offset);
      decoded_into.unread_bytes += chunk.size;
    }
    Unit& unit = units[sequence];
    unit.ring = ring;
    const bool last = chunk.after != DecodeOutcome::frame_goes_on;
    unit.chunks.push_back(std::move(chunk));
    // What the reader waits for (see next_chunk and next_unit).
    wake = sequence == reading && (unit.chunks.size() == 1 || unit.chunks.size() >= chunks_per_wake || last);
  }
  if (wake) {
    workers.changed().notify_one();
  }
}

void ParallelFrameReader::Pool::publish_unit(std::uint64_t sequence, Unit unit) {
  {
    std::lock_guard lock(workers.mutex());
    units.insert_or_assign(sequence, std::move(unit));
  }
  workers.changed().notify_one();
}

void ParallelFrameReader::Pool::run_decoder(int ring, FrameDecoder& decoder) {
  for (;;) {
    std::uint64_t sequence = 0;
    FrameScanner::Next next;
    {
      std::lock_guard input(input_mutex);
      if (scanner_done) {
        return;  // another decoder met the end
      }
      sequence = next_to_scan++;
      next = scanner.next();
      scanner_done = !std::holds_alternative<FrameScanner::Frame>(next);
    }
    if (auto* stop = std::get_if<FrameScanner::Stop>(&next)) {
      publish_unit(sequence, Unit{.kind = Unit::Kind::rest, .ring = -1, .chunks = {}, .stop = std::move(*stop)});
      return;
    }
    if (std::holds_alternative<FrameScanner::End>(next)) {
      publish_unit(sequence, Unit{.kind = Unit::Kind::end, .ring = -1, .chunks = {}, .stop = {}});
      return;
    }
    UnitOutput output(*this, ring, sequence);
    if (!decoder.decode(std::get<FrameScanner::Frame>(next), output)) {
      return;
    }
  }
}

void ParallelFrameReader::Pool::release_current() {
  if (current.size > 0) {
    Ring& ring = rings[static_cast<std::size_t>(current_ring)];
    ring.unread.pop_front();
    const bool was_over_half = ring.unread_bytes > ring_size / 2;
    ring.unread_bytes -= current.size;
    if (was_over_half && ring.unread_bytes <= ring_size / 2) {
      ring.half_read.notify_one();  // what its decoder waits for when full
    }
  }
  current = FrameChunk{};
  position = 0;
}

void ParallelFrameReader::Pool::next_chunk() {
  std::unique_lock lock(workers.mutex());
  release_current();
  Unit& unit = units.at(reading);
  if (unit.chunks.empty()) {
    // Woken again once a few chunks are there, or the frame's last.
    workers.changed().wait(lock, [&] {
      return unit.chunks.size() >= chunks_per_wake ||
             (!unit.chunks.empty() && unit.chunks.back().after != DecodeOutcome::frame_goes_on);
    });
  }
  current = std::move(unit.chunks.front());
  current_ring = unit.ring;
  unit.chunks.pop_front();
}

void ParallelFrameReader::Pool::next_unit() {
  std::unique_lock lock(workers.mutex());
  release_current();
  if (state != State::between_units) {
    units.erase(reading++);
  }
  workers.changed().wait(lock, [this] { return units.contains(reading); });
  Unit& unit = units.at(reading);
  switch (unit.kind) {
    case Unit::Kind::frame:
      state = State::frame;
      return;
    case Unit::Kind::end:
      state = State::end;
      return;
    case Unit::Kind::rest:
      break;
  }
  FrameScanner::Stop stop = std::move(unit.stop);
  lock.unlock();
  if (Status started = start_rest(std::move(stop)); !started) {
    state = State::failure;
    failure = std::move(started).error();
  }
}

Status ParallelFrameReader::Pool::start_again(const DecodeAgain& again) {
  PELORUN_TRY_ASSIGN(in_sequence, DecodeAheadReader::create(std::make_unique<FrameBytes>(*payload, again.frame)));
  state = State::again;
  std::vector<std::byte> passed(64 * 1024);
  for (std::uint64_t skip = again.skip; skip > 0;) {
    PELORUN_TRY_ASSIGN(const std::size_t count,
                       in_sequence->read(std::span(passed).first(
                           static_cast<std::size_t>(std::min<std::uint64_t>(skip, passed.size())))));
    if (count == 0) {
      return fail(unexpected_end_error());
    }
    skip -= count;
  }
  return {};
}

Status ParallelFrameReader::Pool::start_rest(FrameScanner::Stop stop) {
  PELORUN_TRY_ASSIGN(in_sequence, DecodeAheadReader::create(std::make_unique<ResumedPayload>(*payload, std::move(stop))));
  state = State::rest;
  return {};
}

Result<std::size_t> ParallelFrameReader::Pool::read(std::span<std::byte> out) {
  for (;;) {
    switch (state) {
      case State::between_units:
        next_unit();
        break;
      case State::frame:
        if (position < current.size) {
          const std::size_t count = std::min(out.size(), current.size - position);
          std::memcpy(out.data(), rings[static_cast<std::size_t>(current_ring)].bytes.get() + current.offset + position,
                      count);
          position += count;
          return count;
        }
        switch (current.after) {
          case DecodeOutcome::frame_goes_on:
            next_chunk();
            break;
          case DecodeOutcome::frame_end:
          case DecodeOutcome::payload_end:  // never a frame's; ends its unit all the same
            next_unit();
            break;
          case DecodeOutcome::checksum_mismatch:
            return fail(checksum_mismatch_error());
          case DecodeOutcome::failure:
            if (const auto* again = std::get_if<DecodeAgain>(&*current.failure)) {
              PELORUN_TRY(start_again(*again));
              break;
            }
            return fail(std::get<Error>(*current.failure));
        }
        break;
      case State::again: {
        PELORUN_TRY_ASSIGN(const std::size_t count, in_sequence->read(out));
        if (count > 0) {
          return count;
        }
        next_unit();  // it decoded after all, to its end
        break;
      }
      case State::rest:
        return in_sequence->read(out);
      case State::end:
        return 0;
      case State::failure:
        return fail(*failure);
    }
  }
}

Status ParallelFrameReader::Pool::finish_frame() {
  if (state == State::between_units) {
    next_unit();
  }
  switch (state) {
    case State::between_units:
    case State::end:
      return {};
    case State::frame:
      for (;;) {
        switch (current.after) {
          case DecodeOutcome::frame_goes_on:
            next_chunk();
            break;
          case DecodeOutcome::frame_end:
          case DecodeOutcome::payload_end:
            position = current.size;
            return {};
          case DecodeOutcome::checksum_mismatch:
            position = current.size;
            return fail(checksum_mismatch_error());
          case DecodeOutcome::failure:
            if (const auto* again = std::get_if<DecodeAgain>(&*current.failure)) {
              PELORUN_TRY(start_again(*again));
              return in_sequence->finish_frame();
            }
            return fail(std::get<Error>(*current.failure));
        }
      }
    case State::again:
    case State::rest:
      return in_sequence->finish_frame();
    case State::failure:
      return fail(*failure);
  }
  return {};
}

}  // namespace pelorun
