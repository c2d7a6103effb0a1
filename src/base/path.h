#pragma once

// Paths of the system the program runs on, as UTF-8 (WTF-8 on Windows)
// text: the separator, and joining and splitting by it. Windows reads '/'
// as a separator too. Windows path syntax on any system is windows_path.h.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/windows_path.h"

namespace pelorun {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// Whether `c` separates components on this system.
[[nodiscard]] constexpr bool is_path_separator(char c) noexcept {
#ifdef _WIN32
  return is_windows_separator(c);
#else
  return c == '/';
#endif
}

// `base` and `name` with one separator between them; none is added to an
// empty base or after one that ends in a separator.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view name);

// Where the last separator of `path` is; npos when it has none.
[[nodiscard]] std::size_t last_separator(std::string_view path) noexcept;

// The directory part of `path` ("." when it has none; the separator itself
// for a name right below the root) and its last component.
[[nodiscard]] std::string directory_of(std::string_view path);
[[nodiscard]] std::string last_component(std::string_view path);

}  // namespace pelorun
