#include "zstd/parallel_frame_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/worker_threads.h"
#include "zstd/block_decoder.h"  // checksum_mismatch_error, decoding_out_of_memory_error
#include "zstd/decode_ahead_reader.h"
#include "zstd/decode_outcome.h"
#include "zstd/frame_decoder.h"
#include "zstd/frame_scanner.h"

namespace pelorun {

namespace {

constexpr std::size_t ring_size = FrameDecoder::ring_size(ParallelFrameReader::max_window_size);
// How many chunks a waiting reader is woken for.
constexpr std::size_t chunks_per_wake = 4;
// A frame's output goes to the reader in chunks of at least this much
// (short of the frame's end), however small its blocks: what the reader
// keeps per chunk, and its work per chunk, are then bounded by bytes.
constexpr std::size_t publish_size = std::size_t{64} << 10;
// The room a decoder asks for at once, so that small blocks do not each
// take the lock. Not free means nearly a whole ring unread, so a decoder
// waiting for it is woken when the reader passes the half.
constexpr std::size_t room_reserved = 2 * FrameDecoder::block_capacity;
static_assert(ring_size - 2 * room_reserved > ring_size / 2);
// How far the decoders may run ahead of the reader, in units: a frame with
// no content takes no room in a ring, so without this bound, units of empty
// frames would pile up without end.
constexpr std::uint64_t max_units_ahead = 4 * ParallelFrameReader::max_decoders;

// Reads what someone else owns.
class BorrowedSource final : public ByteSource {
 public:
  explicit BorrowedSource(ByteSource& source) : source_(&source) {}
  Result<std::size_t> read(std::span<std::byte> out) override { return source_->read(out); }

 private:
  ByteSource* source_;
};

// The payload from where the scanner stopped: the bytes it had read of the
// frame there (read again at their offsets, and held to what it saw), then
// the rest of the payload, or the error reading it failed with.
class ResumedPayload final : public ByteSource {
 public:
  ResumedPayload(ByteSource& payload, FrameScanner::Stop stop)
      : payload_(&payload),
        scanned_bytes_(payload, stop.offset, stop.scanned - stop.offset, stop.digest),
        scanned_left_(stop.scanned - stop.offset),
        read_error_(std::move(stop.read_error)) {}

  Result<std::size_t> read(std::span<std::byte> out) override {
    if (scanned_left_ > 0) {
      // Filled on from the rest, as one read of the payload would have been:
      // the legacy decoders' results depend on how their input is split.
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), scanned_left_));
      std::size_t count = 0;
      while (count < wanted) {
        PELORUN_TRY_ASSIGN(const std::size_t got, scanned_bytes_.read(out.subspan(count, wanted - count)));
        if (got == 0) {
          return fail(unexpected_end_error());  // the file was cut while being read
        }
        count += got;
        scanned_left_ -= got;
      }
      if (scanned_left_ > 0) {
        return count;
      }
      PELORUN_TRY(scanned_bytes_.check());
      if (count == out.size() || read_error_) {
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

  // The bytes the scanner read, which the reader may stop before the end of.
  [[nodiscard]] ScannedBytes& scanned_bytes() { return scanned_bytes_; }

 private:
  ByteSource* payload_;
  ScannedBytes scanned_bytes_;
  std::uint64_t scanned_left_;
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
  // Chunks that follow one another in the ring are joined up to
  // publish_size, and room is asked for room_reserved at a time.
  class UnitOutput final : public FrameChunkReader {
   public:
    UnitOutput(Pool& pool, int ring, std::uint64_t sequence) : pool_(&pool), ring_(ring), sequence_(sequence) {}

    bool wait_for_room(std::size_t write, std::size_t offset, std::size_t size) override {
      // The decoder writes forward from where room was last given: nothing
      // it has published lies there, and the reader only ever frees room.
      if (offset >= room_begin_ && offset + size <= room_end_) {
        return true;
      }
      // The reader must have every byte written so far to make room.
      flush();
      const std::size_t reserved = std::min(ring_size - offset, std::max(size, room_reserved));
      if (!pool_->wait_for_room(ring_, write, offset, reserved)) {
        return false;
      }
      room_begin_ = offset;
      room_end_ = offset + reserved;
      return true;
    }

    void publish(FrameChunk chunk) override {
      if (chunk.after == DecodeOutcome::frame_goes_on && pending_ &&
          pending_->offset + pending_->size == chunk.offset) {
        pending_->size += chunk.size;
      } else {
        flush();
        if (chunk.after != DecodeOutcome::frame_goes_on) {
          pool_->publish(sequence_, ring_, std::move(chunk));
          return;
        }
        pending_ = std::move(chunk);
      }
      if (pending_->size >= publish_size) {
        flush();
      }
    }

   private:
    void flush() {
      if (pending_) {
        pool_->publish(sequence_, ring_, std::move(*pending_));
        pending_.reset();
      }
    }

    Pool* pool_;
    int ring_;
    std::uint64_t sequence_;
    std::optional<FrameChunk> pending_;  // written, not yet published
    std::size_t room_begin_ = 0;
    std::size_t room_end_ = 0;
  };

  explicit Pool(ByteSource& source)
      : payload(&source), scanner(source, payload_max_frame_size, max_window_size) {}

  // Stops every decoder at its next chunk and waits for them.
  ~Pool() {
    workers.stop([this] {
      unit_read.notify_all();
      for (Ring& ring : rings) {
        ring.half_read.notify_all();
      }
    });
  }

  // A decoding thread. Memory running out there ends its decoding, and the
  // reader meets it as an error where it would have read what was lost.
  void run_decoder(int ring, FrameDecoder& decoder) noexcept;
  void decode_frames(int ring, FrameDecoder& decoder, std::uint64_t& sequence);
  // Decoder side: waits until unit `sequence` is few enough ahead of the
  // reader; false once stopping.
  [[nodiscard]] bool wait_for_reader(std::uint64_t sequence);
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
  [[nodiscard]] Status finish_in_sequence();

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
  std::condition_variable unit_read;  // what a decoder far ahead of the reader waits for
  // The first unit a decoder ran out of memory in: it and those after it
  // never arrive whole.
  std::optional<std::uint64_t> out_of_memory_from;

  // Reader side, outside the lock. `failure`: the rest could not be started.
  enum class State { between_units, frame, again, rest, end, failure } state = State::between_units;
  FrameChunk current;
  int current_ring = -1;
  std::size_t position = 0;  // read of the current chunk
  // What in_sequence reads, kept here rather than by its thread, which lets
  // it go when it ends: among it the bytes read again, to be checked when
  // the reader finishes a frame before their end. Made before in_sequence,
  // so that it outlives it.
  std::unique_ptr<ByteSource> in_sequence_source;
  ScannedBytes* read_again = nullptr;
  std::unique_ptr<DecodeAheadReader> in_sequence;
  // Starts decoding `source` in sequence, in place of what was.
  [[nodiscard]] Status decode_in_sequence(std::unique_ptr<ByteSource> source, ScannedBytes& scanned);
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
    Unit& unit = units[sequence];
    unit.ring = ring;
    const bool last = chunk.after != DecodeOutcome::frame_goes_on;
    const std::size_t offset = chunk.offset;
    const std::size_t size = chunk.size;
    unit.chunks.push_back(std::move(chunk));
    if (size > 0) {
      // Out of memory here, the reader must not find a chunk with no place
      // in the ring's accounting.
      Ring& decoded_into = rings[static_cast<std::size_t>(ring)];
      try {
        decoded_into.unread.push_back(offset);
      } catch (...) {
        unit.chunks.pop_back();
        throw;
      }
      decoded_into.unread_bytes += size;
    }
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

void ParallelFrameReader::Pool::run_decoder(int ring, FrameDecoder& decoder) noexcept {
  std::uint64_t sequence = 0;
  try {
    decode_frames(ring, decoder, sequence);
  } catch (const std::bad_alloc&) {
    // The scanner may have stopped halfway through a frame: nothing more is
    // scanned, and the reader meets the loss at this unit.
    {
      std::lock_guard input(input_mutex);
      scanner_done = true;
    }
    {
      std::lock_guard lock(workers.mutex());
      out_of_memory_from = std::min(out_of_memory_from.value_or(sequence), sequence);
    }
    workers.changed().notify_all();
  }
}

bool ParallelFrameReader::Pool::wait_for_reader(std::uint64_t sequence) {
  std::unique_lock lock(workers.mutex());
  unit_read.wait(lock, [&] { return workers.stopping() || sequence < reading + max_units_ahead; });
  return !workers.stopping();
}

void ParallelFrameReader::Pool::decode_frames(int ring, FrameDecoder& decoder, std::uint64_t& sequence) {
  for (;;) {
    FrameScanner::Next next;
    {
      std::lock_guard input(input_mutex);
      if (scanner_done) {
        return;  // another decoder met the end
      }
      sequence = next_to_scan;
      if (!wait_for_reader(sequence)) {
        return;
      }
      ++next_to_scan;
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
  const auto lost = [&] { return out_of_memory_from && *out_of_memory_from <= reading; };
  if (unit.chunks.empty()) {
    // Woken again once a few chunks are there, or the frame's last.
    workers.changed().wait(lock, [&] {
      return unit.chunks.size() >= chunks_per_wake ||
             (!unit.chunks.empty() && unit.chunks.back().after != DecodeOutcome::frame_goes_on) || lost();
    });
  }
  if (unit.chunks.empty()) {
    current_ring = unit.ring;
    current = FrameChunk{.offset = 0, .size = 0, .after = DecodeOutcome::failure,
                         .failure = decoding_out_of_memory_error()};
    return;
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
  unit_read.notify_one();
  workers.changed().wait(lock, [this] {
    return units.contains(reading) || (out_of_memory_from && *out_of_memory_from <= reading);
  });
  if (!units.contains(reading)) {
    state = State::failure;
    failure = decoding_out_of_memory_error();
    return;
  }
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

Status ParallelFrameReader::Pool::decode_in_sequence(std::unique_ptr<ByteSource> source, ScannedBytes& scanned) {
  PELORUN_TRY_ASSIGN(std::unique_ptr<DecodeAheadReader> reader,
                     DecodeAheadReader::create(std::make_unique<BorrowedSource>(*source)));
  // The reader before goes first, its thread with it, then what it read.
  in_sequence = std::move(reader);
  in_sequence_source = std::move(source);
  read_again = &scanned;
  return {};
}

Status ParallelFrameReader::Pool::start_again(const DecodeAgain& again) {
  auto frame_bytes = std::make_unique<ScannedBytes>(*payload, again.frame);
  ScannedBytes& scanned = *frame_bytes;
  PELORUN_TRY(decode_in_sequence(std::move(frame_bytes), scanned));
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
  auto resumed = std::make_unique<ResumedPayload>(*payload, std::move(stop));
  ScannedBytes& scanned = resumed->scanned_bytes();
  PELORUN_TRY(decode_in_sequence(std::move(resumed), scanned));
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

Status ParallelFrameReader::Pool::finish_in_sequence() {
  PELORUN_TRY(in_sequence->finish_frame());
  // The frame may end before the bytes read again do (bytes changed since
  // the scan can make it so): those after it must match all the same.
  return read_again->check();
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
              return finish_in_sequence();
            }
            return fail(std::get<Error>(*current.failure));
        }
      }
    case State::again:
    case State::rest:
      return finish_in_sequence();
    case State::failure:
      return fail(*failure);
  }
  return {};
}

}  // namespace pelorun
