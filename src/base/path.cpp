/*
 * Joins and splits paths purely as text, without asking the file system.
 */
#include "base/path.h"

namespace pelorun {

std::string join_path(std::string_view base, std::string_view name) {
  std::string joined(base);
  if (!joined.empty() && !is_path_separator(joined.back())) {
    joined += path_separator;
  }
  joined += name;
  return joined;
}

// `i` stays one above the index it tests, so the unsigned counter stops at 0 without wrapping.
std::size_t last_separator(std::string_view path) noexcept {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_path_separator(path[i - 1])) {
      return i - 1;
    }
  }
  return std::string_view::npos;
}

std::string directory_of(std::string_view path) {
  const std::size_t separator = last_separator(path);
  if (separator == std::string_view::npos) {
    return ".";
  }
  // For "/etc" an empty prefix would lose the root, so "/" is kept.
  if (separator == 0) {
    return std::string(path.substr(0, 1));
  }
  return std::string(path.substr(0, separator));
}

std::string last_component(std::string_view path) {
  const std::size_t separator = last_separator(path);
  // A trailing separator gives an empty name.
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

}  // namespace pelorun
