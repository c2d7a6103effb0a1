#include "extract/extract_archive.h"

#include "extract/decompressing_reader.h"
#include "extract/tar_reader.h"
#include "extract/unpack.h"

namespace pelorun {

Result<ExtractionOutcome> extract_archive(PayloadStream payload, const std::string& destination,
                                          const ExtractionCallbacks& callbacks) {
  PELORUN_TRY_ASSIGN(DecompressingReader decompressed, DecompressingReader::create(std::move(payload)));
  TarReader archive(decompressed);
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
    PELORUN_TRY(unpacker.unpack(archive, **entry));
    if (callbacks.entry_done) {
      callbacks.entry_done(declared_size);
    }
  }
  PELORUN_TRY(unpacker.finish());
  return ExtractionOutcome::completed;
}

}  // namespace pelorun
