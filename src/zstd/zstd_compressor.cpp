/*
 * Cuts the input into frames, compresses them on a pool of threads and writes them to the sink in
 * input order. write() gathers bytes and calls submit_frame() once the buffer is full. That queues
 * a numbered job, run() on a worker files the result under its number, and write_finished() takes
 * results out in number order on the calling thread. The jobs, results and spare buffers are
 * shared under workers.mutex(), while the counters, the gathering buffer and the sink belong to
 * the calling thread. finish() has to follow the last write.
 */
#include "zstd/zstd_compressor.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/worker_threads.h"
#include "zstd/frame_cuts.h"
#include "zstd/payload_frames.h"

namespace pelorun {

namespace {

// The library's name for the fault, under the text users see for any
// compression failure.
Error compression_error(std::size_t code) {
  return Error(ErrorKind::other, std::string("Compression failed: ") + ZSTD_getErrorName(code));
}

Status set_parameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  const std::size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(result)) {
    return fail(compression_error(result));
  }
  return {};
}

struct ContextDeleter {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, ContextDeleter>;

// One thread's context: the level, a checksum in each frame, and the
// content size, which the library records as it sees the whole input of a
// frame. With the window as large as any frame, the library fits it to the
// frame's size and writes a single segment.
Result<CompressionContext> create_context(int level) {
  CompressionContext context(ZSTD_createCCtx());
  if (!context) {
    return fail(ErrorKind::out_of_memory, "Compression failed: out of memory");
  }
  PELORUN_TRY(set_parameter(context.get(), ZSTD_c_compressionLevel, level));
  PELORUN_TRY(set_parameter(context.get(), ZSTD_c_checksumFlag, 1));
  PELORUN_TRY(set_parameter(context.get(), ZSTD_c_windowLog, payload_window_log));
  return context;
}

// A frame's input and what is looked at beyond it to choose where it ends.
constexpr std::size_t gather_capacity = payload_max_frame_size + payload_cut_reach;

}  // namespace

struct ZstdCompressor::Pool {
  struct Job {
    std::uint64_t sequence = 0;
    std::unique_ptr<std::byte[]> input;
    std::size_t size = 0;
  };
  struct Finished {
    std::vector<std::byte> frame;
    std::optional<Error> error;
    std::unique_ptr<std::byte[]> input;  // for the next frame
  };

  WorkerThreads workers{"Compression failed: cannot start a thread: "};
  // Under workers.mutex():
  std::deque<Job> jobs;
  std::map<std::uint64_t, Finished> finished;
  std::vector<std::unique_ptr<std::byte[]>> free_inputs;
  // create() sets this before it starts a thread and nothing changes it later, so submit_frame()
  // reads it without the lock.
  std::size_t max_under_way = 0;

  // Members are destroyed in reverse order, so the queues would go before `workers`; the threads
  // have to be stopped ahead of that.
  ~Pool() { workers.stop(); }

  void run(CompressionContext context) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(workers.mutex());
        workers.changed().wait(lock, [this] { return workers.stopping() || !jobs.empty(); });
        if (workers.stopping()) {
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      Finished done;
      // The bound is the library's worst case for this input size, so compression does not run out
      // of room; the vector is cut to the true size below.
      done.frame.resize(ZSTD_compressBound(job.size));
      const std::size_t size =
          ZSTD_compress2(context.get(), done.frame.data(), done.frame.size(), job.input.get(), job.size);
      if (ZSTD_isError(size)) {
        done.error = compression_error(size);
      }
      // On failure `size` holds an error code, not a length. The result is still filed, so that
      // the calling thread, which waits for this very number, wakes and reports the error.
      done.frame.resize(ZSTD_isError(size) ? 0 : size);
      done.input = std::move(job.input);
      {
        std::lock_guard lock(workers.mutex());
        finished.emplace(job.sequence, std::move(done));
      }
      // One condition serves idle workers and the calling thread alike, so waking a single waiter
      // could reach the wrong one.
      workers.changed().notify_all();
    }
  }
};

ZstdCompressor::ZstdCompressor(std::unique_ptr<Pool> pool, ByteSink& output,
                               std::optional<std::uint64_t> pledged_size)
    : pool_(std::move(pool)),
      output_(&output),
      frame_input_(std::make_unique_for_overwrite<std::byte[]>(gather_capacity)),
      pledged_size_(pledged_size) {}

// Defaulted here because unique_ptr needs Pool complete to destroy it. The threads point to the
// Pool, which keeps its address when the compressor is moved.
ZstdCompressor::ZstdCompressor(ZstdCompressor&&) noexcept = default;
ZstdCompressor& ZstdCompressor::operator=(ZstdCompressor&&) noexcept = default;
ZstdCompressor::~ZstdCompressor() = default;

Result<ZstdCompressor> ZstdCompressor::create(const CompressionSettings& settings, ByteSink& output) {
  if (settings.level < min_compression_level || settings.level > max_compression_level) {
    return fail(ErrorKind::invalid_input, "Compression level must be from " +
                                              std::to_string(min_compression_level) + " to " +
                                              std::to_string(max_compression_level));
  }
  const int threads = std::max(settings.threads, 1);
  std::vector<CompressionContext> contexts;
  for (int i = 0; i < threads; ++i) {
    PELORUN_TRY_ASSIGN(CompressionContext context, create_context(settings.level));
    contexts.push_back(std::move(context));
  }
  auto pool = std::make_unique<Pool>();
  // A frame for each thread, and one more gathered meanwhile.
  pool->max_under_way = static_cast<std::size_t>(threads) + 1;
  for (CompressionContext& context : contexts) {
    auto compress_frames = [raw = pool.get(), context = std::move(context)]() mutable { raw->run(std::move(context)); };
    PELORUN_TRY(pool->workers.start(std::move(compress_frames)));
  }
  return ZstdCompressor(std::move(pool), output, settings.pledged_size);
}

Status ZstdCompressor::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const std::size_t count = std::min(bytes.size(), gather_capacity - filled_);
    std::memcpy(frame_input_.get() + filled_, bytes.data(), count);
    filled_ += count;
    written_ += count;
    bytes = bytes.subspan(count);
    // Cutting only when the buffer is full gives choose_frame_end() the same bytes however the
    // caller split its writes, so the cuts come out the same.
    if (filled_ == gather_capacity) {
      PELORUN_TRY(submit_frame(choose_frame_end(std::span(frame_input_.get(), filled_))));
    }
  }
  return {};
}

Status ZstdCompressor::finish() {
  if (filled_ > payload_max_frame_size) {
    PELORUN_TRY(submit_frame(choose_frame_end(std::span(frame_input_.get(), filled_))));
  }
  // Even an empty input gets a frame: a payload is at least one frame.
  if (filled_ > 0 || frames_submitted_ == 0) {
    PELORUN_TRY(submit_frame(filled_));
  }
  while (frames_written_ < frames_submitted_) {
    PELORUN_TRY(write_finished(true));
  }
  if (pledged_size_ && *pledged_size_ != written_) {
    return fail(ErrorKind::other, std::string("Compression failed: ") + ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  }
  return {};
}

Status ZstdCompressor::submit_frame(std::size_t frame_size) {
  // With 4 threads the limit is 5: when frames 0 to 4 are submitted and none is written, the sixth
  // call waits for frame 0. This bounds the memory held in inputs and results.
  while (frames_submitted_ - frames_written_ >= pool_->max_under_way) {
    PELORUN_TRY(write_finished(true));
  }
  std::unique_ptr<std::byte[]> next;
  {
    std::lock_guard lock(pool_->workers.mutex());
    if (!pool_->free_inputs.empty()) {
      next = std::move(pool_->free_inputs.back());
      pool_->free_inputs.pop_back();
    }
  }
  if (!next) {
    next = std::make_unique_for_overwrite<std::byte[]>(gather_capacity);
  }
  // What was gathered past the cut starts the next frame.
  std::memcpy(next.get(), frame_input_.get() + frame_size, filled_ - frame_size);
  filled_ -= frame_size;
  {
    std::lock_guard lock(pool_->workers.mutex());
    // The bytes past the cut are copied out before this move, since the buffer belongs to the job
    // from here on. Numbers start at 0, as frames_written_ does.
    pool_->jobs.push_back({.sequence = frames_submitted_++, .input = std::move(frame_input_), .size = frame_size});
  }
  pool_->workers.changed().notify_all();
  frame_input_ = std::move(next);
  return write_finished(false);
}

Status ZstdCompressor::write_finished(bool wait) {
  for (;;) {
    Pool::Finished done;
    {
      std::unique_lock lock(pool_->workers.mutex());
      if (wait) {
        // Callers wait only while a submitted frame is still unwritten; otherwise this number
        // would never turn up.
        pool_->workers.changed().wait(lock, [this] { return pool_->finished.contains(frames_written_); });
        wait = false;
      }
      // If 3 and 5 are finished and 4 is not, the loop writes 3, finds no 4 and returns, leaving 5
      // in the map.
      auto node = pool_->finished.extract(frames_written_);
      if (node.empty()) {
        return {};
      }
      done = std::move(node.mapped());
      pool_->free_inputs.push_back(std::move(done.input));
    }
    if (done.error) {
      return fail(std::move(*done.error));
    }
    // Written outside the lock, so a slow sink does not hold up the workers.
    PELORUN_TRY(output_->write(done.frame));
    ++frames_written_;
  }
}

}  // namespace pelorun
