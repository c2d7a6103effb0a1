#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorun {

// Writes `path` as a quoted string: in double quotes, with backslashes and
// quotes escaped, and control characters, unprintable characters and unpaired
// surrogates (WTF-8) written as \u{hex}.
[[nodiscard]] std::string quote_path(std::string_view path);

// Whether quoted texts show `c` as it is: false for controls, format
// characters, separators other than the space, private-use and unassigned
// code points and surrogates (the table in unprintable_ranges.inc).
[[nodiscard]] bool is_printable(char32_t c);

// An error about a path, in the two wordings the program's texts use.
//
// "{cause} at path {quoted path}" (the extraction's texts), of the cause's
// kind; the cause stays reachable through Error::cause().
[[nodiscard]] Error path_error(std::string_view path, Error cause);

// "{action} {path}: {reason}" (the packer's texts), the path as it was
// given: the reason told with its path (Error::with_text), so --verbose does
// not show the reason twice.
[[nodiscard]] Error path_error(std::string_view action, std::string_view path, const Error& reason);

}  // namespace pelorun
