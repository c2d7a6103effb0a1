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
// and decodes it block by block into chunks, which the reader takes in
// order. Memory is a fixed budget, whatever the payload:
// - each decoder's window, at most 8 MiB (frames that need more are
//   decoded in sequence instead), 4 MiB for the packer's default level;
// - the chunks: the frame being read may be 1 MiB ahead of the reader, and
//   the frames after it together 8 MiB per further decoder, 24 MiB at most.
// Two decoders at the default level take about 18 MiB; eight at most 91.
//
// The reader sees exactly what the DecodeAheadReader gives: each frame is
// decoded as in sequence, one block per call, its checksum checked by the
// decoder, so every byte before a fault arrives and the fault then arrives
// where it lies, and a wrong checksum once the reader goes past the frame's
// last byte. A fault in a frame the reader never reaches is never reported.
// Where the scanner stops (one frame of unknown size, as older packages
// have, a legacy frame, a cut frame), the rest of the payload is read by a
// DecodeAheadReader from that frame's first byte, today's path; a payload
// that cannot be read at offsets goes that way from its start.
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
  // What a decoder hands over of its frame, in order: the output of one
  // decoding call at most, then a last chunk that ends the frame's unit.
  struct Chunk {
    std::unique_ptr<std::byte[]> data;  // from the pool; none when size is 0
    std::size_t size = 0;
    std::size_t position = 0;
    bool frame_end = false;          // the frame's last bytes
    bool checksum_mismatch = false;  // ... and its checksum is wrong
    bool unit_end = false;           // the frame is done: the reader goes on with the next unit
    std::optional<Error> error;      // decoding failed here
  };

  // One piece of the payload, in payload order.
  struct Unit {
    enum class Kind {
      frame,    // its chunks, as they are decoded
      rest,     // the rest of the payload, in sequence from `stop`
      end,      // the payload ended cleanly
      failure,  // a decoder could not start
    } kind = Kind::frame;
    std::deque<Chunk> chunks;
    FrameScanner::Stop stop;
    std::optional<Error> error;
  };

  ParallelFrameReader(PayloadStream payload, int decoders);
  void run_decoder(DecompressionContext context);
  // Decoder side: a buffer for a chunk of unit `sequence`, within the
  // budget; nothing once stopping.
  std::unique_ptr<std::byte[]> take_buffer(std::uint64_t sequence);
  void give_back(std::unique_ptr<std::byte[]> buffer);  // under mutex_
  void publish(std::uint64_t sequence, Chunk chunk);
  void publish_unit(std::uint64_t sequence, Unit unit);
  // Reader side: the next chunk of the frame being read, or the next unit.
  void next_chunk();
  void next_unit();
  [[nodiscard]] Status start_rest(FrameScanner::Stop stop);

  PayloadStream payload_;

  std::mutex input_mutex_;  // the scanner and the sequence numbers it hands out
  FrameScanner scanner_;
  std::uint64_t next_to_scan_ = 0;
  bool scanner_done_ = false;  // it reached the end or stopped

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Unit> units_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
  std::size_t buffers_out_ = 0;  // taken and not yet given back
  std::size_t buffer_limit_;     // for the unit being read
  std::size_t ahead_limit_;      // for the units after it
  std::uint64_t reading_ = 0;    // the unit the reader is in
  bool stopping_ = false;

  // Reader side, outside the lock.
  enum class State { between_units, frame, rest, end, failure } state_ = State::between_units;
  Chunk current_;
  std::unique_ptr<DecodeAheadReader> in_sequence_;
  std::optional<Error> failure_;

  std::vector<std::thread> threads_;
};

}  // namespace pelorun
