#include "inspect/verification.h"

#include <optional>
#include <string>
#include <vector>

#include "base/utf.h"
#include "tar/tar_reader.h"
#include "zstd/parallel_frame_reader.h"

namespace pelorun {

namespace {

constexpr std::size_t read_buffer_size = 1 << 16;

// The bytes an entry stores in the archive (holes of sparse files excluded).
std::uint64_t stored_size(const TarEntry& entry) {
  std::uint64_t size = 0;
  for (const TarDataChunk& chunk : entry.chunks) {
    if (!chunk.hole) {
      size += chunk.length;
    }
  }
  return size;
}

}  // namespace

Result<VerifySummary> verify_archive(PayloadStream payload,
                                     const std::function<void(std::string_view path)>& entry_verified,
                                     int decoders) {
  PELORUN_TRY_ASSIGN(auto decompressed, ParallelFrameReader::create(payload, decoders));
  std::vector<std::byte> buffer(read_buffer_size);
  VerifySummary summary;
  TarReader reader(*decompressed);
  for (;;) {
    PELORUN_TRY_ASSIGN(const std::optional<TarEntry> entry, reader.next());
    if (!entry) {
      break;
    }
    ++summary.entries;
    summary.declared_bytes += entry->size;
    // Every entry, as the unpacker walks every entry's path.
    const std::optional<std::string> link_name = entry->link_name_bytes();
    summary.windows_check.add(entry->path_bytes(), entry->type_flag() == tar_type::symbolic_link && link_name
                                                       ? std::optional<std::string_view>(*link_name)
                                                       : std::nullopt);
    std::uint64_t read = 0;
    for (;;) {
      PELORUN_TRY_ASSIGN(const std::size_t count, reader.read_data(buffer));
      if (count == 0) {
        break;
      }
      read += count;
    }
    if (read < stored_size(*entry)) {
      return fail(ErrorKind::unexpected_end_of_data,
                  "the archive ends inside the data of `" + utf8_lossy(entry->path_bytes()) + "`");
    }
    if (entry_verified && entry->type_flag() != tar_type::pax_global) {
      entry_verified(entry->path_bytes());
    }
  }
  // The launcher stops at the archive's end; a verifier goes on, so a
  // damaged frame or stray bytes after the archive still show.
  for (;;) {
    PELORUN_TRY_ASSIGN(const std::size_t count, decompressed->read(buffer));
    if (count == 0) {
      break;
    }
  }
  PELORUN_TRY(payload.finish());
  return summary;
}

}  // namespace pelorun
