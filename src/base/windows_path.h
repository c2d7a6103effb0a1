#pragma once

// Windows path syntax, on any system: the packer checks and the unpacker
// reads archive paths the Windows way everywhere, so these are portable.
// Texts are UTF-8 (WTF-8) or UTF-16; only ASCII characters carry syntax, so
// the same rules hold for both widths.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorun {

template <typename Char>
[[nodiscard]] constexpr bool is_windows_separator(Char c) noexcept {
  return c == Char('/') || c == Char('\\');
}

// A drive letter and a colon at the start: "C:", "C:\x", "C:x".
template <typename Char>
[[nodiscard]] constexpr bool starts_with_drive(std::basic_string_view<Char> path) noexcept {
  return path.size() >= 2 && ((path[0] >= Char('A') && path[0] <= Char('Z')) ||
                              (path[0] >= Char('a') && path[0] <= Char('z'))) &&
         path[1] == Char(':');
}

// Whether `path` names its own volume: a drive ("C:", even "C:x") or a
// leading pair of separators (share, \\?\, \\.\).
template <typename Char>
[[nodiscard]] constexpr bool names_own_volume(std::basic_string_view<Char> path) noexcept {
  return starts_with_drive(path) ||
         (path.size() >= 2 && is_windows_separator(path[0]) && is_windows_separator(path[1]));
}

// Whether `path` is not relative to the current directory: a drive ("C:x"
// too) or a leading separator ("\x", on the current drive).
template <typename Char>
[[nodiscard]] constexpr bool is_windows_rooted(std::basic_string_view<Char> path) noexcept {
  return starts_with_drive(path) || (!path.empty() && is_windows_separator(path[0]));
}

// Whether `path` depends on no current drive or directory: "C:\..." or a
// leading pair of separators (\\server\share\..., \\?\..., \\.\...).
template <typename Char>
[[nodiscard]] constexpr bool is_fully_qualified(std::basic_string_view<Char> path) noexcept {
  return (starts_with_drive(path) && path.size() >= 3 && is_windows_separator(path[2])) ||
         (path.size() >= 2 && is_windows_separator(path[0]) && is_windows_separator(path[1]));
}

// Calls `take(component)` for each component of `path` read the Windows way
// ('/' and '\\' separate), empty ones and "." left out, until `take` returns
// false. False when it was stopped so.
template <typename Char, typename Take>
constexpr bool for_each_windows_component(std::basic_string_view<Char> path, Take take) {
  while (!path.empty()) {
    std::size_t end = 0;
    while (end < path.size() && !is_windows_separator(path[end])) {
      ++end;
    }
    const std::basic_string_view<Char> component = path.substr(0, end);
    path.remove_prefix(end < path.size() ? end + 1 : end);
    const bool dot = component.size() == 1 && component[0] == Char('.');
    if (!component.empty() && !dot && !take(component)) {
      return false;
    }
  }
  return true;
}

// How a path starts when read the Windows way ('/' and '\\' both separators).
enum class PathPrefixKind {
  none,
  drive,            // C:
  share,            // \\server\share
  verbatim_drive,   // \\?\C:
  verbatim_share,   // \\?\UNC\server\share
  verbatim_other,   // \\?\Volume{...}, \\?\GLOBALROOT, ...
  device,           // \\.\COM1
};

struct PathPrefix {
  PathPrefixKind kind = PathPrefixKind::none;
  std::size_t length = 0;  // bytes of the path the prefix takes, separators after it not counted
};

// The prefix at the start of `path`, if any.
[[nodiscard]] constexpr PathPrefix windows_path_prefix(std::string_view path) noexcept {
  const auto component_end = [path](std::size_t from) {
    while (from < path.size() && !is_windows_separator(path[from])) {
      ++from;
    }
    return from;
  };
  if (path.size() < 2 || !is_windows_separator(path[0]) || !is_windows_separator(path[1])) {
    return starts_with_drive(path) ? PathPrefix{PathPrefixKind::drive, 2} : PathPrefix{};
  }
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_windows_separator(path[3])) {
    if (path[2] == '.') {
      return {PathPrefixKind::device, component_end(4)};
    }
    const std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && rest.substr(0, 3) == "UNC" && is_windows_separator(rest[3])) {
      const std::size_t server_end = component_end(8);
      return {PathPrefixKind::verbatim_share,
              server_end < path.size() ? component_end(server_end + 1) : server_end};
    }
    if (starts_with_drive(rest) && (rest.size() == 2 || is_windows_separator(rest[2]))) {
      return {PathPrefixKind::verbatim_drive, 6};
    }
    return {PathPrefixKind::verbatim_other, component_end(4)};
  }
  const std::size_t server_end = component_end(2);
  if (server_end == 2 || server_end == path.size()) {
    return {};  // "\\" or "\\server" alone: a root, no share
  }
  const std::size_t share_end = component_end(server_end + 1);
  if (share_end == server_end + 1) {
    return {};
  }
  return {PathPrefixKind::share, share_end};
}

// The extended-length form of a full path (C:\x, \\server\share\x, or just
// their volume C:, \\server\share), which the system takes as it stands,
// without the 260-character limit: \\?\C:\x, \\?\UNC\server\share\x. A path
// already in that form (\\?\) or naming a device (\\.\) stays as it is.
template <typename Char>
[[nodiscard]] std::basic_string<Char> extended_length_form(std::basic_string_view<Char> full) {
  const auto starts_with = [full](std::string_view ascii) {
    if (full.size() < ascii.size()) {
      return false;
    }
    for (std::size_t i = 0; i < ascii.size(); ++i) {
      if (full[i] != Char(ascii[i])) {
        return false;
      }
    }
    return true;
  };
  if (starts_with(R"(\\?\)") || starts_with(R"(\\.\)")) {
    return std::basic_string<Char>(full);
  }
  const bool share = full.size() >= 2 && is_windows_separator(full[0]) && is_windows_separator(full[1]);
  const std::string_view prefix = share ? R"(\\?\UNC\)" : R"(\\?\)";
  std::basic_string<Char> extended(prefix.begin(), prefix.end());
  extended += share ? full.substr(2) : full;
  return extended;
}

// ASCII letters to upper case, the rest as it is: the fold by which the
// packer compares Windows paths byte by byte. Upper case, as the system's
// own comparison (same_windows_name) and fold_windows_case fold.
[[nodiscard]] constexpr char fold_ascii_case(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Why Windows cannot hold `name` (UTF-8) as one component of a path, or
// `none` when it can. Reserved device names and trailing dots or spaces are
// not faults: paths in extended-length form (\\?\) create them as they stand.
enum class WindowsNameFault {
  none,
  reserved_character,  // one of : < > " | ? *
  control_character,   // U+0001 to U+001F, or NUL
  too_long,            // more than 255 UTF-16 units
};
[[nodiscard]] WindowsNameFault windows_name_fault(std::string_view name);

// The most UTF-16 units one component may have on the file systems Windows
// unpacks to (NTFS, FAT32, exFAT).
inline constexpr std::size_t max_windows_name_units = 255;

// `text` (UTF-8) with each letter replaced by its upper-case form, close to
// the table NTFS compares names with: ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and full-width Latin letters by their simple one-to-one
// case mapping. Names that fold to the same text are one name on Windows;
// letters outside those blocks are compared as they are, so a rare pair that
// the system would also fold can go unnoticed. Invalid UTF-8 stays as it is.
[[nodiscard]] std::string fold_windows_case(std::string_view text);

#ifdef _WIN32
// Whether two names are one name to the file system: compared unit by unit
// after the system's own upper-casing (no locale, no normalisation).
[[nodiscard]] bool same_windows_name(std::wstring_view a, std::wstring_view b);
#endif

}  // namespace pelorun
