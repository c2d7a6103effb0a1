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
#include <utility>

#include "base/error.h"
#include "base/file.h"

namespace pelorun {

#ifdef _WIN32
// A read-only directory still takes new entries on Windows.
inline constexpr bool defer_read_only_directories = false;
#else
// Without write bits a directory takes no new entries, so it is made
// read-only only after the whole archive.
inline constexpr bool defer_read_only_directories = true;
#endif

// A directory whose canonical form is known. Paths below it are resolved from
// there, so only their own components are looked at.
struct KnownDirectory {
  std::string path;       // as given
  std::string canonical;  // canonicalize_trusted(path)
};

// The path without its last component; nothing for a root or a bare name.
[[nodiscard]] std::optional<std::string> parent_path(std::string_view path);

// Whether `name` may be one component of a path on this system (on Windows:
// no reserved or control character, by windows_name_fault, the rule the
// packer and `verify` check too).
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

  // The file's handle, to be closed elsewhere (the file closer's threads).
  [[nodiscard]] FileHandle into_handle() && { return std::move(handle_); }

 private:
  explicit NewFile(FileHandle handle) : handle_(std::move(handle)) {}
  FileHandle handle_;
};

}  // namespace pelorun
