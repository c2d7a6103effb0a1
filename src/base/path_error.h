#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorun {

// Writes `path` as a quoted string: in double quotes, with backslashes and
// quotes escaped, and control characters, unprintable characters and unpaired
// surrogates (WTF-8) written as \u{hex}.
[[nodiscard]] std::string quote_path(std::string_view path);

// An error about a path: "{cause} at path {quoted path}", of the cause's kind;
// the cause stays reachable through Error::cause().
[[nodiscard]] Error path_error(std::string_view path, Error cause);

}  // namespace pelorun
