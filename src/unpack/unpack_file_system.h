#pragma once

// The few file-system operations the unpacker needs, on UTF-8 paths (WTF-8 on
// Windows). On Windows every call goes through the extended-length form of
// the path (\\?\), so long paths work and reserved device names and names
// with trailing dots or spaces name plain entries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace pelorun {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
// A read-only directory still takes new entries on Windows.
inline constexpr bool defer_read_only_directories = false;
#else
inline constexpr char path_separator = '/';
// Without write bits a directory takes no new entries, so it is made
// read-only only after the whole archive.
inline constexpr bool defer_read_only_directories = true;
#endif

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

[[nodiscard]] constexpr bool is_windows_separator(char c) noexcept { return c == '/' || c == '\\'; }

// Calls `take(component)` for each component of `path` read the Windows way
// ('/' and '\\' separate), empty ones and "." left out, until `take` returns
// false. False when it was stopped so.
template <typename Char, typename Take>
constexpr bool for_each_windows_component(std::basic_string_view<Char> path, Take take) {
  const auto is_separator = [](Char c) { return c == Char('/') || c == Char('\\'); };
  while (!path.empty()) {
    std::size_t end = 0;
    while (end < path.size() && !is_separator(path[end])) {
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

// The prefix at the start of `path`, if any.
[[nodiscard]] constexpr PathPrefix windows_path_prefix(std::string_view path) noexcept {
  const auto component_end = [path](std::size_t from) {
    while (from < path.size() && !is_windows_separator(path[from])) {
      ++from;
    }
    return from;
  };
  const auto is_drive = [](std::string_view text) {
    return text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
           text[1] == ':';
  };
  if (path.size() < 2 || !is_windows_separator(path[0]) || !is_windows_separator(path[1])) {
    return is_drive(path) ? PathPrefix{PathPrefixKind::drive, 2} : PathPrefix{};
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
    if (is_drive(rest) && (rest.size() == 2 || is_windows_separator(rest[2]))) {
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

// A directory whose canonical form is known. Paths below it are resolved from
// there, so only their own components are looked at.
struct KnownDirectory {
  std::string path;       // as given
  std::string canonical;  // canonicalize_trusted(path)
};

// `base` and `name` with one separator between them.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view name);

// The path without its last component; nothing for a root or a bare name.
[[nodiscard]] std::optional<std::string> parent_path(std::string_view path);

// Whether `name` may be one component of a path on this system (on Windows:
// no ':', '<', '>', '"', '|', '?', '*' or control characters).
[[nodiscard]] bool is_portable_name(std::string_view name);

// Whether the start of `path` names a network share or a device (always false
// outside Windows). Such paths are never opened on behalf of an archive.
[[nodiscard]] bool names_network_or_device(std::string_view path);

// `base` joined with a link name as the archive stores it: an absolute link
// name replaces `base`; on Windows a rooted one keeps only `base`'s volume.
[[nodiscard]] std::string join_link_name(std::string_view base, std::string_view link_name);

// The system's canonical absolute form of `path`, every link followed (on
// Windows in extended-length form). Only for a directory the caller chose.
[[nodiscard]] Result<std::string> canonicalize_trusted(std::string_view path);

// The canonical absolute form of `path` with every link followed, for paths
// an archive chose. On Windows a link whose target is a network share or a
// device is not followed: the result is then nothing ("somewhere else").
// `below`, when given, lets paths under it start from its known form.
[[nodiscard]] Result<std::optional<std::string>> canonicalize(std::string_view path,
                                                              const KnownDirectory* below = nullptr);

// Whether anything exists at `path`, the last component not followed. Below
// `below`, links on the way are looked at as canonicalize() does.
[[nodiscard]] bool exists_without_following(std::string_view path, const KnownDirectory* below = nullptr);

// Whether `path`, links followed, is a directory. Below `below`, links are
// followed as canonicalize() does.
[[nodiscard]] bool is_directory(std::string_view path, const KnownDirectory* below = nullptr);

// Creates one directory; an existing entry is an already_exists error.
[[nodiscard]] Status create_directory(std::string_view path);

// Creates `link` as a new name of the file `source`; a link at `source` is
// linked itself, not followed.
[[nodiscard]] Status create_hard_link(std::string_view source, std::string_view link);

// Creates `link` as a symbolic link whose target is `target`, byte for byte.
// On Windows it is a file symbolic link.
[[nodiscard]] Status create_symbolic_link(std::string_view target, std::string_view link);

// Removes the file or link at `path` (a link is removed, never followed; a
// read-only file is removed too). A directory is refused.
[[nodiscard]] Status remove_file(std::string_view path);

// Sets the last-access and last-write times of the link at `path` itself.
[[nodiscard]] Status set_link_times(std::string_view path, std::uint64_t seconds);

// Makes the entry at `path` read-only, never through a link: on POSIX a link
// is left as it is, on Windows the link itself gets the attribute.
[[nodiscard]] Status set_read_only(std::string_view path);

// A file that did not exist before, open for writing.
class NewFile {
 public:
  // Fails with already_exists when anything, a dangling link included, is
  // at `path`.
  [[nodiscard]] static Result<NewFile> create(std::string_view path);

  [[nodiscard]] Status write(std::span<const std::byte> bytes);
  // Moves the position `length` bytes on and makes the file that long (a
  // hole reads as zeros).
  [[nodiscard]] Status skip(std::uint64_t length);
  // Last-access and last-write times, in seconds since 1970.
  [[nodiscard]] Status set_times(std::uint64_t seconds);
  // Drops write permission: POSIX clears every write bit, Windows sets the
  // read-only attribute.
  [[nodiscard]] Status set_read_only();

 private:
  explicit NewFile(FileHandle handle) : handle_(std::move(handle)) {}
  FileHandle handle_;
};

}  // namespace pelorun
