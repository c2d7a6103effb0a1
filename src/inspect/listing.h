#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tar/tar_reader.h"
#include "package/package.h"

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

}  // namespace pelorun
