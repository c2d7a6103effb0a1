#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tar/tar_reader.h"
#include "package/package.h"
#include "unpack/windows_entry_check.h"

namespace pelorun {

// A name as GNU tar's listing shows it in a UTF-8 locale: a backslash and
// the control characters with a C escape as \\ \a \b \t \n \v \f \r, every
// other control character and every byte that is not UTF-8 as a backslash
// and three octal digits, the rest as it is. A name with a line break thus
// stays on its line.
[[nodiscard]] std::string escape_for_listing(std::string_view name);

// One line of `pelorun list` for `entry`, the way `tar -tv` shows it: mode,
// owner/group, size, modification time (UTC), path, and " -> target" for a
// symbolic link or " link to target" for a hard link. Nothing for entries
// that carry no file (pax global headers).
[[nodiscard]] std::string format_list_line(const TarEntry& entry);

// Decompresses the payload and hands each entry's line to `line`, in archive
// order, up to the archive's end.
[[nodiscard]] Status list_archive(PayloadStream payload, const std::function<void(std::string_view)>& line);


struct VerifySummary {
  std::uint64_t entries = 0;
  std::uint64_t declared_bytes = 0;  // the sizes the unpacker counts
  // Every entry's name, checked against what Windows can hold.
  WindowsEntryCheck windows_check;
};

// Reads the whole payload: every tar header and every entry's data, then the
// compressed stream on to its very end, so every frame's checksum is checked
// and nothing after the last frame goes unnoticed. The first fault ends it.
// Names Windows could not hold are collected, not faults of the stream.
// `entry_verified`, where given, is called with each entry's path once its
// data was read.
// `decoders` threads decode (0: one per processor).
[[nodiscard]] Result<VerifySummary> verify_archive(
    PayloadStream payload, const std::function<void(std::string_view path)>& entry_verified = {},
    int decoders = 0);

}  // namespace pelorun
