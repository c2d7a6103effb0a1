#include "zstd/parallel_frame_reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "zstd/payload_frames.h"
#include "zstd/zstd_context.h"

namespace pelorun {

namespace {

// The payload from where the scanner stopped: the bytes it had read of the
// frame there, then the rest of the payload, or the error reading it failed with.
class ResumedPayload final : public ByteSource {
 public:
  ResumedPayload(std::vector<std::byte> held, std::optional<Error> read_error, PayloadStream& rest)
      : held_(std::move(held)), read_error_(std::move(read_error)), rest_(&rest) {}

  Result<std::size_t> read(std::span<std::byte> out) override {
    if (position_ < held_.size()) {
      // Filled on from the rest, as one read of the payload would have been:
      // the legacy decoders' results depend on how their input is split.
      const std::size_t count = std::min(out.size(), held_.size() - position_);
      std::memcpy(out.data(), held_.data() + position_, count);
      position_ += count;
      if (count == out.size() || read_error_) {
        return count;
      }
      Result<std::size_t> more = rest_->read(out.subspan(count));
      if (!more) {
        read_error_ = std::move(more).error();
        return count;
      }
      return count + *more;
    }
    if (read_error_) {
      return fail(*read_error_);
    }
    return rest_->read(out);
  }

 private:
  std::vector<std::byte> held_;
  std::size_t position_ = 0;
  std::optional<Error> read_error_;
  PayloadStream* rest_;
};

}  // namespace

int ParallelFrameReader::default_decoders() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, max_decoders);
}

ParallelFrameReader::ParallelFrameReader(PayloadStream payload)
    : payload_(std::move(payload)), scanner_(payload_, payload_frame_size) {}

Result<std::unique_ptr<ParallelFrameReader>> ParallelFrameReader::create(PayloadStream payload, int decoders) {
  decoders = decoders <= 0 ? default_decoders() : std::min(decoders, max_decoders);
  std::unique_ptr<ParallelFrameReader> reader(new ParallelFrameReader(std::move(payload)));
  std::vector<DecompressionContext> contexts;
  for (int i = 0; i < decoders; ++i) {
    PELORUN_TRY_ASSIGN(DecompressionContext context, create_decompression_context());
    contexts.push_back(std::move(context));
  }
  // A frame for each decoder and the one the reader is in: one more decoded
  // ahead measured no faster on two cores, and costs 4 MiB.
  for (int i = 0; i < decoders + 1; ++i) {
    reader->free_.emplace_back();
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

std::optional<ParallelFrameReader::FrameBuffer> ParallelFrameReader::take_output_buffer() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || scanned_out_ || !free_.empty(); });
  if (stopping_ || scanned_out_) {
    return std::nullopt;
  }
  auto buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void ParallelFrameReader::publish(std::uint64_t sequence, Unit unit) {
  {
    std::lock_guard lock(mutex_);
    if (unit.kind == Unit::Kind::rest || unit.kind == Unit::Kind::end) {
      scanned_out_ = true;
    }
    ready_.emplace(sequence, std::move(unit));
  }
  changed_.notify_all();
}

void ParallelFrameReader::run_decoder(DecompressionContext context) {
  std::vector<std::byte> compressed;
  for (;;) {
    std::optional<FrameBuffer> output = take_output_buffer();
    if (!output) {
      return;
    }
    std::uint64_t sequence = 0;
    FrameScanner::Next next;
    {
      std::lock_guard input(input_mutex_);
      if (scanner_done_) {
        // Another decoder met the end while this one waited for the scanner.
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(*output));
        return;
      }
      sequence = next_to_scan_++;
      next = scanner_.next(compressed);
      scanner_done_ = !std::holds_alternative<FrameScanner::Frame>(next);
    }
    Unit unit;
    if (auto* stop = std::get_if<FrameScanner::Stop>(&next)) {
      unit.kind = Unit::Kind::rest;
      unit.compressed = std::move(stop->held);
      unit.error = std::move(stop->read_error);
      publish(sequence, std::move(unit));
      return;
    }
    if (std::holds_alternative<FrameScanner::End>(next)) {
      unit.kind = Unit::Kind::end;
      publish(sequence, std::move(unit));
      return;
    }
    const std::size_t content_size = std::get<FrameScanner::Frame>(next).content_size;
    if (output->capacity < content_size) {
      output->bytes = std::make_unique_for_overwrite<std::byte[]>(content_size);
      output->capacity = content_size;
    }
    const std::size_t decoded =
        ZSTD_decompressDCtx(context.get(), output->bytes.get(), content_size, compressed.data(), compressed.size());
    unit.output = std::move(*output);
    if (!ZSTD_isError(decoded) && decoded == content_size) {
      unit.kind = Unit::Kind::decoded;
      unit.size = decoded;
    } else {
      unit.kind = Unit::Kind::damaged;
      unit.compressed = compressed;
    }
    publish(sequence, std::move(unit));
  }
}

void ParallelFrameReader::next_unit() {
  std::unique_lock lock(mutex_);
  // A frame's buffer goes back to the pool, even an empty frame's, which
  // never needed one allocated.
  if (current_ && (current_->kind == Unit::Kind::decoded || current_->kind == Unit::Kind::damaged)) {
    free_.push_back(std::move(current_->output));
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return ready_.contains(next_to_read_); });
  auto node = ready_.extract(next_to_read_++);
  lock.unlock();
  current_ = std::move(node.mapped());
  Unit& unit = *current_;
  if (unit.kind != Unit::Kind::damaged && unit.kind != Unit::Kind::rest) {
    return;
  }
  // A damaged frame alone, so that its decoding ends with it; the rest of
  // the payload from the frame the scanner stopped at.
  PayloadStream in_sequence =
      unit.kind == Unit::Kind::damaged
          ? PayloadStream::from_memory(std::move(unit.compressed))
          : PayloadStream::whole(
                std::make_unique<ResumedPayload>(std::move(unit.compressed), std::move(unit.error), payload_));
  Result<std::unique_ptr<DecodeAheadReader>> reader = DecodeAheadReader::create(std::move(in_sequence));
  if (!reader) {
    unit.kind = Unit::Kind::failure;
    unit.error = std::move(reader).error();
    return;
  }
  unit.in_sequence = std::move(*reader);
}

Result<std::size_t> ParallelFrameReader::read(std::span<std::byte> out) {
  for (;;) {
    if (!current_) {
      next_unit();
    }
    Unit& unit = *current_;
    switch (unit.kind) {
      case Unit::Kind::decoded:
        if (unit.position < unit.size) {
          const std::size_t count = std::min(out.size(), unit.size - unit.position);
          std::memcpy(out.data(), unit.output.bytes.get() + unit.position, count);
          unit.position += count;
          return count;
        }
        break;
      case Unit::Kind::damaged: {
        PELORUN_TRY_ASSIGN(const std::size_t count, unit.in_sequence->read(out));
        if (count > 0) {
          return count;
        }
        break;  // it decoded after all, to its end
      }
      case Unit::Kind::rest:
        return unit.in_sequence->read(out);
      case Unit::Kind::end:
        return 0;
      case Unit::Kind::failure:
        return fail(*unit.error);
    }
    next_unit();
  }
}

Status ParallelFrameReader::finish_frame() {
  if (!current_) {
    next_unit();
  }
  Unit& unit = *current_;
  switch (unit.kind) {
    case Unit::Kind::decoded:
      // Decoding it whole checked its checksum.
      unit.position = unit.size;
      return {};
    case Unit::Kind::damaged:
    case Unit::Kind::rest:
      return unit.in_sequence->finish_frame();
    case Unit::Kind::end:
      return {};
    case Unit::Kind::failure:
      return fail(*unit.error);
  }
  return {};
}

}  // namespace pelorun
