#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "package/package.h"
#include "zstd/decode_ahead_reader.h"
#include "zstd/frame_scanner.h"
#include "zstd/payload_frames.h"
#include "zstd/zstd_context.h"

namespace pelorun {

// The payload decoded on a pool of threads, several zstd frames at once,
// handed to the reader in order.
//
// A FrameScanner finds the frames, one at a time under a lock, on whichever
// decoder is free; that decoder then reads the frame again at its offset
// and decodes it block by block into a ring of its own, which is at once
// the frame's window and the output the reader copies from in place. A
// decoder writes over nothing the reader has not read, so memory is one ring
// per decoder, whatever the payload: the largest window a decoder takes on
// (8 MiB; frames that need more are decoded in sequence instead) and two
// blocks, about 17 MiB with two decoders and 66 MiB with eight. A ring also
// bounds how far its decoder runs ahead: about a frame of the packer's.
//
// The reader sees exactly what the DecodeAheadReader gives: each block gets
// at most the room the streaming decoder would give it, so a block decoded
// here is decoded there alike, and a frame that fails is decoded again in
// sequence when the reader reaches it, past the bytes already handed over,
// so the fault arrives where and as it would; a wrong checksum arrives once
// the reader goes past the frame's last byte. A fault in a frame the reader
// never reaches is never reported. Where the scanner stops (one frame of
// unknown size, as older packages have, a legacy frame, a cut frame), the
// rest of the payload is read by a DecodeAheadReader from that frame's first
// byte, today's path; a payload that cannot be read at offsets goes that way
// from its start.
class ParallelFrameReader final : public ByteSource {
 public:
  // `decoders` threads, at most max_decoders; 0 for default_decoders().
  [[nodiscard]] static Result<std::unique_ptr<ParallelFrameReader>> create(PayloadStream payload, int decoders);
  // One decoder per processor, within max_decoders.
  [[nodiscard]] static int default_decoders();

  static constexpr int max_decoders = 8;
  // The largest window (or frame, when smaller) a decoder takes on: the
  // largest the packer writes.
  static constexpr std::uint64_t max_window_size = std::uint64_t{1} << payload_max_window_log;

  ParallelFrameReader(const ParallelFrameReader&) = delete;
  ParallelFrameReader& operator=(const ParallelFrameReader&) = delete;
  // Stops every decoder at its next chunk and waits for them.
  ~ParallelFrameReader() override;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;

  // As DecodeAheadReader::finish_frame: checks the frame that holds the read
  // position to its end; nothing after it is looked at.
  [[nodiscard]] Status finish_frame();

 private:
  // One decoder's ring and how much of it the reader holds.
  struct Ring {
    std::unique_ptr<std::byte[]> bytes;
    std::deque<std::size_t> unread;  // where each chunk not yet read starts, oldest first
    std::size_t unread_bytes = 0;
    std::condition_variable half_read;  // what its decoder waits for when it is full
  };

  // What a decoder hands over of its frame, in order: the output of one
  // decoding call at most, in its ring, then a last chunk that ends the
  // frame's unit.
  struct Chunk {
    int ring = -1;  // none when size is 0
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t position = 0;
    bool frame_end = false;          // the frame has ended
    bool checksum_mismatch = false;  // ... and its checksum is wrong
    bool unit_end = false;           // the frame's bytes are used up: the reader goes on with the next unit
    std::optional<Error> error;      // decoding failed here
    // Decoding failed here, where the streaming decoder might go on or fail
    // otherwise: the frame is decoded again in sequence, its first `skip`
    // bytes (those handed over already) passed over.
    std::optional<FrameScanner::Frame> again;
    std::uint64_t skip = 0;

    // Nothing of its unit comes after it.
    [[nodiscard]] bool last() const { return unit_end || checksum_mismatch || error || again; }

    static Chunk of_bytes(int ring, std::size_t offset, std::size_t size) {
      Chunk chunk;
      chunk.ring = ring;
      chunk.offset = offset;
      chunk.size = size;
      return chunk;
    }
    static Chunk frame_ended(bool checksum_mismatch) {
      Chunk chunk;
      chunk.frame_end = true;
      chunk.checksum_mismatch = checksum_mismatch;
      return chunk;
    }
    static Chunk unit_ended() {
      Chunk chunk;
      chunk.unit_end = true;
      return chunk;
    }
    static Chunk failure(Error error) {
      Chunk chunk;
      chunk.error = std::move(error);
      return chunk;
    }
    static Chunk decode_again(const FrameScanner::Frame& frame, std::uint64_t skip) {
      Chunk chunk;
      chunk.again = frame;
      chunk.skip = skip;
      return chunk;
    }
  };

  // One piece of the payload, in payload order.
  struct Unit {
    enum class Kind {
      frame,    // its chunks, as they are decoded
      rest,     // the rest of the payload, in sequence from `stop`
      end,      // the payload ended cleanly
    } kind = Kind::frame;
    std::deque<Chunk> chunks;
    FrameScanner::Stop stop;
  };

  class FrameDecoder;

  explicit ParallelFrameReader(PayloadStream payload);
  void run_decoder(int ring, DecompressionContext context);
  // Decoder side: waits until `size` bytes at `offset` of the ring hold
  // nothing unread, the decoder writing at `write`; false once stopping.
  [[nodiscard]] bool wait_for_room(int ring, std::size_t write, std::size_t offset, std::size_t size);
  void publish(std::uint64_t sequence, Chunk chunk);
  void publish_unit(std::uint64_t sequence, Unit unit);
  // Reader side: the next chunk of the frame being read, or the next unit.
  void next_chunk();
  void next_unit();
  void release_current();  // under mutex_
  [[nodiscard]] Status start_rest(FrameScanner::Stop stop);
  [[nodiscard]] Status start_again(const FrameScanner::Frame& frame, std::uint64_t skip);

  PayloadStream payload_;

  std::mutex input_mutex_;  // the scanner and the sequence numbers it hands out
  FrameScanner scanner_;
  std::uint64_t next_to_scan_ = 0;
  bool scanner_done_ = false;  // it reached the end or stopped

  std::mutex mutex_;
  // Decoders and the reader each wait for the other in batches, not a block
  // at a time: waking a thread per block cost more than the decoding saved.
  std::condition_variable published_;  // a unit or a few chunks, for the reader
  std::map<std::uint64_t, Unit> units_;
  std::deque<Ring> rings_;  // one per decoder, made before they start
  std::uint64_t reading_ = 0;  // the unit the reader is in
  bool stopping_ = false;

  // Reader side, outside the lock. `failure`: the rest could not be started.
  enum class State { between_units, frame, again, rest, end, failure } state_ = State::between_units;
  Chunk current_;
  std::unique_ptr<DecodeAheadReader> in_sequence_;
  std::optional<Error> failure_;

  std::vector<std::thread> threads_;
};

}  // namespace pelorun
