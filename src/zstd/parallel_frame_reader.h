#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
#include "zstd/zstd_context.h"

namespace pelorun {

// The payload decoded on a pool of threads, several zstd frames at once,
// handed to the reader in order. Each decoder takes the next frame whole
// from a FrameScanner (one at a time, under a lock) and decodes it in one
// call into a buffer of its own; the reader copies from those buffers. At
// most `decoders + 1` frames are decoded or waiting at any time, so memory
// stays under that many 4 MiB frame buffers and one compressed frame (at
// most 4 MiB and a little) per decoder, whatever the payload: 20 MiB with
// two decoders, 68 MiB with eight.
//
// The reader sees exactly what the DecodeAheadReader gives:
// - a frame that fails to decode whole (damage, a wrong checksum) is kept
//   as it came, and when the reader reaches it, it is decoded again in
//   sequence by a DecodeAheadReader of its own, which delivers every byte
//   before the fault and then the fault, at the same place;
// - where the scanner stops (one frame of unknown size, as older packages
//   have, a legacy frame, a cut frame), the rest of the payload is read by a
//   DecodeAheadReader from that frame's first byte, today's path;
// - a fault in a frame the reader never reaches is never reported.
class ParallelFrameReader final : public ByteSource {
 public:
  // `decoders` threads, at most max_decoders; 0 for default_decoders().
  [[nodiscard]] static Result<std::unique_ptr<ParallelFrameReader>> create(PayloadStream payload, int decoders);
  // One decoder per processor, within max_decoders.
  [[nodiscard]] static int default_decoders();

  static constexpr int max_decoders = 8;

  ParallelFrameReader(const ParallelFrameReader&) = delete;
  ParallelFrameReader& operator=(const ParallelFrameReader&) = delete;
  // Stops every decoder after the frame it holds and waits for them.
  ~ParallelFrameReader() override;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;

  // As DecodeAheadReader::finish_frame: checks the frame that holds the read
  // position to its end; nothing after it is looked at.
  [[nodiscard]] Status finish_frame();

 private:
  // Room for one decoded frame, made as large as the largest frame it held
  // (a frame of the packer's fills it whole the first time).
  struct FrameBuffer {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t capacity = 0;
  };

  // One piece of the payload, in payload order.
  struct Unit {
    enum class Kind {
      decoded,        // a whole frame decoded into `output`
      damaged,        // a frame that did not decode: `compressed` is decoded again in sequence
      rest,           // the rest of the payload, in sequence
      end,            // the payload ended cleanly
      failure,        // the decoder could not work (no memory, no thread)
    } kind = Kind::end;
    FrameBuffer output;  // decoded and damaged: back to the pool once read
    std::size_t size = 0;
    std::size_t position = 0;
    std::vector<std::byte> compressed;     // damaged: the frame; rest: the bytes read of its first frame
    std::optional<Error> error;            // rest: the payload failed after `compressed`; failure
    std::unique_ptr<DecodeAheadReader> in_sequence;  // damaged and rest, once reached
  };

  explicit ParallelFrameReader(PayloadStream payload);
  void run_decoder(DecompressionContext context);
  // Decoder side: a free output buffer, or nothing once stopped or scanned out.
  std::optional<FrameBuffer> take_output_buffer();
  void publish(std::uint64_t sequence, Unit unit);
  // Reader side: moves to the next unit once the current one is used up.
  void next_unit();

  PayloadStream payload_;

  std::mutex input_mutex_;  // the scanner and the sequence numbers it hands out
  FrameScanner scanner_;
  std::uint64_t next_to_scan_ = 0;
  bool scanner_done_ = false;  // it reached the end or stopped

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Unit> ready_;
  std::vector<FrameBuffer> free_;
  bool scanned_out_ = false;  // the scanner reached the end or stopped
  bool stopping_ = false;

  std::uint64_t next_to_read_ = 0;  // reader side, outside the lock
  std::optional<Unit> current_;
  std::vector<std::thread> threads_;
};

}  // namespace pelorun
