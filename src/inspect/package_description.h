#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorun {

// What `pelorun inspect` prints about the package at `path`: the layout, the
// metadata and where the payload lies, as aligned text or as one JSON object.
// Reads the package exactly as the launcher does; its error is the
// launcher's message.
[[nodiscard]] Result<std::string> describe_package(std::string_view path, bool json);

// The version of the JSON object's shape, its "format" field.
inline constexpr int json_description_format = 1;

// Whether the file at `path` is a PE image with nothing after its sections
// (or after them, only its signature): a launcher that carries no package.
[[nodiscard]] bool is_bare_launcher(std::string_view path);

// `text` as a JSON string literal; invalid UTF-8 is replaced.
[[nodiscard]] std::string json_quote(std::string_view text);

}  // namespace pelorun
