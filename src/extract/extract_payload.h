#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "package/package.h"
#include "tar/tar_reader.h"

namespace pelorun {

struct ExtractionCallbacks {
  // Asked once per entry, after its header was read and before it is
  // unpacked; true stops the extraction as cancelled.
  std::function<bool()> cancel_requested;
  // Called after each handled entry (also one left out by the rules) with its
  // declared size.
  std::function<void(std::uint64_t declared_size)> entry_done;
  // Called with each entry before it is unpacked, for a listing.
  std::function<void(const TarEntry& entry)> entry_started = {};
};

enum class ExtractionOutcome { completed, cancelled };

// Unpacks the tar archive read from `archive_bytes` (already decompressed)
// into `destination`, entry by entry.
[[nodiscard]] Result<ExtractionOutcome> unpack_tar_stream(ByteSource& archive_bytes,
                                                          const std::string& destination,
                                                          const ExtractionCallbacks& callbacks);

// Decompresses `payload` and unpacks the tar archive in it into `destination`
// (an existing directory), entry by entry, then checks the rest of the frame
// that holds the archive's end (its checksum above all); what follows that
// frame is not decoded, and only read where the payload's digest is checked
// (PayloadStream::finish). A failure carries the text a user sees after
// "Extraction error: ".
// `decoders` threads decode (0: one per processor).
[[nodiscard]] Result<ExtractionOutcome> extract_payload(PayloadStream payload,
                                                        const std::string& destination,
                                                        const ExtractionCallbacks& callbacks,
                                                        int decoders = 0);

}  // namespace pelorun
