#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "package/package.h"
#include "zstd/block_decoder.h"

namespace pelorun {

// The payload decompressed on a thread of its own, a few blocks ahead of the
// reader, so that decoding and unpacking overlap. Memory stays fixed: at most
// `queue_depth` decoded blocks wait at any time.
//
// What the reader sees is what the on-demand DecompressingReader gives:
// every byte before a fault arrives, and the fault itself arrives only when
// the reader asks for the bytes where it lies. A fault beyond the point where
// the reader stops (past the archive's end) is never reported. To keep that
// true, the BlockDecoder decodes at most one zstd block per call, so a
// failing call never takes good output down with it, and checks frame
// checksums itself rather than through the library, so a mismatch is held
// back until the reader reads past the frame's last byte, or asks for it with
// finish_frame().
class DecodeAheadReader final : public ByteSource {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DecodeAheadReader>> create(PayloadStream payload);

  DecodeAheadReader(const DecodeAheadReader&) = delete;
  DecodeAheadReader& operator=(const DecodeAheadReader&) = delete;
  // Stops the decoding thread and waits for it.
  ~DecodeAheadReader() override;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;

  // Skips the rest of the frame that holds the read position and fails if
  // that frame is damaged or its checksum does not match. What comes after
  // the frame is not looked at. For the end of an archive: the frame's
  // checksum then still vouches for every byte that was read.
  [[nodiscard]] Status finish_frame();

 private:
  struct Chunk {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
    std::size_t position = 0;
    std::optional<Error> error;      // set on the last chunk when decoding failed
    bool end = false;                // the last chunk of clean data
    bool frame_end = false;          // the last chunk of a frame
    bool checksum_mismatch = false;  // ... whose checksum did not match

    static Chunk of_data(std::unique_ptr<std::byte[]> data, std::size_t size) {
      Chunk chunk;
      chunk.data = std::move(data);
      chunk.size = size;
      return chunk;
    }
    static Chunk failure(Error error) {
      Chunk chunk;
      chunk.error = std::move(error);
      return chunk;
    }
    static Chunk end_of_data() {
      Chunk chunk;
      chunk.end = true;
      return chunk;
    }
  };
  DecodeAheadReader() = default;
  // The decoding thread.
  void run(BlockDecoder decoder);
  // Decoder side: a free buffer, or nothing once stopped.
  std::unique_ptr<std::byte[]> take_free_buffer();
  void publish(Chunk chunk);
  // Reader side: the next chunk, once the current one is used up.
  void next_chunk();

  static constexpr std::size_t queue_depth = 8;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> ready_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
  bool stopping_ = false;

  Chunk current_;  // reader side, outside the lock
  std::thread thread_;
};

}  // namespace pelorun
