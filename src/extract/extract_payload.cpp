#include "extract/extract_payload.h"

#include "zstd/parallel_frame_reader.h"
#include "tar/tar_reader.h"
#include "unpack/unpack.h"

namespace pelorun {

Result<ExtractionOutcome> unpack_tar_stream(ByteSource& archive_bytes, const std::string& destination,
                                            const ExtractionCallbacks& callbacks) {
  TarReader archive(archive_bytes);
  Unpacker unpacker(destination);
  for (;;) {
    Result<std::optional<TarEntry>> entry = archive.next();
    if (entry && !*entry) {
      break;
    }
    // Cancellation is looked at before the outcome of the read: a read error
    // while a cancellation is pending counts as the cancellation.
    if (callbacks.cancel_requested && callbacks.cancel_requested()) {
      return ExtractionOutcome::cancelled;
    }
    if (!entry) {
      return fail(std::move(entry).error());
    }
    const std::uint64_t declared_size = (*entry)->size;
    if (callbacks.entry_started) {
      callbacks.entry_started(**entry);
    }
    PELORUN_TRY(unpacker.unpack(archive, **entry));
    if (callbacks.entry_done) {
      callbacks.entry_done(declared_size);
    }
  }
  PELORUN_TRY(unpacker.finish());
  return ExtractionOutcome::completed;
}

Result<ExtractionOutcome> extract_payload(PayloadStream payload, const std::string& destination,
                                          const ExtractionCallbacks& callbacks, int decoders) {
  // Frames are decoded ahead on threads of their own while entries are
  // written; leaving this function stops them, also after a failure or a
  // cancellation.
  PELORUN_TRY_ASSIGN(auto decompressed, ParallelFrameReader::create(payload, decoders));
  PELORUN_TRY_ASSIGN(const ExtractionOutcome outcome, unpack_tar_stream(*decompressed, destination, callbacks));
  if (outcome == ExtractionOutcome::completed) {
    // The archive ends before its frame does: the frame's checksum, which
    // vouches for every byte unpacked, lies behind the end marker.
    PELORUN_TRY(decompressed->finish_frame());
    // A side data file's digest covers the whole file, so it is read to its
    // end once the decoder has stopped reading it.
    decompressed.reset();
    PELORUN_TRY(payload.finish());
  }
  return outcome;
}

}  // namespace pelorun
