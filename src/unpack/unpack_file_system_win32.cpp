#include "base/win32.h"

#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "base/os_error.h"
#include "base/path.h"
#include "base/utf.h"
#include "base/win32_file.h"
#include "base/win32_string.h"
#include "base/windows_path.h"
#include "unpack/unpack_file_system.h"
#include "unpack/link_target.h"

namespace pelorun {

namespace {

constexpr DWORD allow_unprivileged_create = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int max_link_follows = 63;          // the system's own limit of reparses
constexpr std::uint64_t windows_epoch_offset = 11644473600;  // seconds from 1601 to 1970

// An absolute path as its root and its components.
struct WidePath {
  std::wstring root;  // \\?\C:, \\?\UNC\server\share, \\?\Volume{...}, \\.\device
  std::vector<std::wstring> parts;

  // The extended-length form, which the system takes as it stands.
  [[nodiscard]] std::wstring text() const {
    std::wstring joined = root;
    for (const std::wstring& part : parts) {
      joined += L'\\';
      joined += part;
    }
    if (parts.empty()) {
      joined += L'\\';
    }
    return joined;
  }
};

// Appends the components of `text`; "." is dropped and ".." takes one off,
// as Windows reads a path before it reaches the file system. Nothing else is
// changed: trailing dots and spaces stay.
void append_components(WidePath& path, std::wstring_view text) {
  for_each_windows_component(text, [&](std::wstring_view component) {
    if (component != L"..") {
      path.parts.emplace_back(component);
    } else if (!path.parts.empty()) {
      path.parts.pop_back();
    }
    return true;
  });
}

Result<WidePath> absolute_path(std::string_view path);

Result<WidePath> current_directory() {
  PELORUN_TRY_ASSIGN(const std::wstring directory, read_system_string([](wchar_t* buffer, DWORD size) {
                       return GetCurrentDirectoryW(size, buffer);
                     }));
  const std::string text = utf16_to_wtf8(directory);
  if (windows_path_prefix(text).kind == PathPrefixKind::none) {
    return fail(os_error(ERROR_INVALID_NAME));
  }
  return absolute_path(text);
}

// `path` made absolute in root-and-components form, without touching the
// file system beyond asking for the current directory.
Result<WidePath> absolute_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return fail(os_error(ERROR_INVALID_NAME));
  }
  const PathPrefix prefix = windows_path_prefix(path);
  PELORUN_TRY_ASSIGN(std::wstring head, widen(path.substr(0, prefix.length)));
  PELORUN_TRY_ASSIGN(const std::wstring rest, widen(path.substr(prefix.length)));
  std::replace(head.begin(), head.end(), L'/', L'\\');
  const bool rooted = !rest.empty() && is_windows_separator(rest.front());

  WidePath result;
  switch (prefix.kind) {
    case PathPrefixKind::none:
      if (rooted) {
        PELORUN_TRY_ASSIGN(const WidePath current, current_directory());
        result.root = current.root;
      } else {
        PELORUN_TRY_ASSIGN(result, current_directory());
      }
      break;
    case PathPrefixKind::drive:
      if (rooted) {
        result.root = extended_length_form(std::wstring_view(head));
      } else {
        // "C:x" is relative to the current directory of drive C.
        wchar_t buffer[MAX_PATH];
        const DWORD length = GetFullPathNameW(head.c_str(), MAX_PATH, buffer, nullptr);
        if (length == 0 || length >= MAX_PATH) {
          return fail(length == 0 ? last_os_error() : os_error(ERROR_FILENAME_EXCED_RANGE));
        }
        const std::string full = utf16_to_wtf8(std::wstring_view(buffer, length));
        if (windows_path_prefix(full).kind != PathPrefixKind::drive) {
          return fail(os_error(ERROR_INVALID_NAME));
        }
        PELORUN_TRY_ASSIGN(result, absolute_path(full));
      }
      break;
    case PathPrefixKind::share:
      result.root = extended_length_form(std::wstring_view(head));
      break;
    case PathPrefixKind::verbatim_drive:
    case PathPrefixKind::verbatim_share:
    case PathPrefixKind::verbatim_other:
    case PathPrefixKind::device:
      result.root = head;
      break;
  }
  append_components(result, rest);
  return result;
}

// The extended-length form of `path` with every component as it is written:
// unlike extended_length_path (base/win32_file.h), which lets the system
// make the path full, trailing dots and spaces stay and a reserved device
// name names a plain entry, as the archive's names must.
Result<std::wstring> literal_extended_path(std::string_view path) {
  PELORUN_TRY_ASSIGN(const WidePath absolute, absolute_path(path));
  return absolute.text();
}

// How many components `path` has below `base`; nothing when not below it.
std::optional<std::size_t> depth_below(const WidePath& path, const WidePath& base) {
  if (!same_windows_name(path.root, base.root) || path.parts.size() < base.parts.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < base.parts.size(); ++i) {
    if (!same_windows_name(path.parts[i], base.parts[i])) {
      return std::nullopt;
    }
  }
  return path.parts.size() - base.parts.size();
}

std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// Where the reparse point at `path` leads, read from its reparse data.
Result<LinkTarget> read_link_target(const std::wstring& path) {
  PELORUN_TRY_ASSIGN(const FileHandle handle, open_entry_itself(path, FILE_READ_ATTRIBUTES));
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                       static_cast<DWORD>(data.size()), &size, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_A_REPARSE_POINT) {
      return LinkTarget{};
    }
    return fail(os_error(code));
  }
  data.resize(size);
  std::optional<LinkTarget> target = parse_reparse_data(data);
  if (!target) {
    return fail(os_error(ERROR_INVALID_REPARSE_DATA));
  }
  return std::move(*target);
}

// How many components `path` has below the known directory, under the name
// it was given or its canonical one; nothing when not below it.
struct Below {
  WidePath canonical;
  std::size_t depth;
};

std::optional<Below> below_known(const WidePath& path, const KnownDirectory* known) {
  if (!known) {
    return std::nullopt;
  }
  const Result<WidePath> given = absolute_path(known->path);
  Result<WidePath> canonical = absolute_path(known->canonical);
  if (!given || !canonical) {
    return std::nullopt;
  }
  std::optional<std::size_t> depth = depth_below(path, *given);
  if (!depth) {
    depth = depth_below(path, *canonical);
  }
  if (!depth) {
    return std::nullopt;
  }
  return Below{std::move(*canonical), *depth};
}

// Follows every link in `path` one component at a time, as the system would,
// but never opens what a link to a network share or a device points at: the
// result is then nothing. Below `known` the walk starts from its known form.
Result<std::optional<WidePath>> resolve_links(const WidePath& path, const KnownDirectory* known) {
  WidePath current{path.root, {}};
  std::deque<std::wstring> pending(path.parts.begin(), path.parts.end());
  if (std::optional<Below> below = below_known(path, known)) {
    current = std::move(below->canonical);
    pending.assign(path.parts.end() - static_cast<std::ptrdiff_t>(below->depth), path.parts.end());
  }
  int follows = 0;
  while (!pending.empty()) {
    current.parts.push_back(std::move(pending.front()));
    pending.pop_front();
    const std::wstring text = current.text();
    const DWORD attributes = GetFileAttributesW(text.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD code = GetLastError();
      // As the system's own open reports it: a missing directory on the way.
      if (code == ERROR_FILE_NOT_FOUND && !pending.empty()) {
        code = ERROR_PATH_NOT_FOUND;
      }
      return fail(os_error(code));
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      continue;
    }
    PELORUN_TRY_ASSIGN(LinkTarget target, read_link_target(text));
    if (target.kind == LinkKind::none) {
      continue;
    }
    if (target.kind == LinkKind::elsewhere) {
      return std::optional<WidePath>();
    }
    if (++follows > max_link_follows) {
      return fail(os_error(ERROR_CANT_RESOLVE_FILENAME));
    }
    current.parts.pop_back();
    if (target.kind == LinkKind::absolute) {
      current = WidePath{wide(target.root), {}};
    } else if (target.kind == LinkKind::rooted) {
      current.parts.clear();
    } else {
      for (std::size_t i = 0; i < target.up && !current.parts.empty(); ++i) {
        current.parts.pop_back();
      }
    }
    for (auto part = target.parts.rbegin(); part != target.parts.rend(); ++part) {
      pending.push_front(wide(*part));
    }
  }
  return std::optional<WidePath>(std::move(current));
}

// The system's canonical name of what `path` opens (links followed).
Result<std::string> final_path(const std::wstring& path) {
  const FileHandle handle(
      CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    return fail(last_os_error());
  }
  PELORUN_TRY_ASSIGN(const std::wstring path_name, read_system_string([&](wchar_t* buffer, DWORD size) {
                       return GetFinalPathNameByHandleW(handle.get(), buffer, size,
                                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
                     }));
  return utf16_to_wtf8(path_name);
}

FILETIME to_file_time(std::uint64_t seconds) {
  constexpr std::uint64_t intervals_per_second = 10'000'000;
  constexpr std::uint64_t max_seconds = INT64_MAX / intervals_per_second - windows_epoch_offset;
  const std::uint64_t intervals = (std::min(seconds, max_seconds) + windows_epoch_offset) * intervals_per_second;
  FILETIME time{};
  time.dwLowDateTime = static_cast<DWORD>(intervals);
  time.dwHighDateTime = static_cast<DWORD>(intervals >> 32);
  return time;
}

Status set_handle_times(HANDLE handle, std::uint64_t seconds) {
  const FILETIME time = to_file_time(seconds);
  if (!SetFileTime(handle, nullptr, &time, &time)) {
    return fail(last_os_error());
  }
  return {};
}

Status add_read_only(HANDLE handle) {
  PELORUN_TRY_ASSIGN(const DWORD attributes, read_attributes(handle));
  return write_attributes(handle, (attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY);
}

// Opens the entry at `path` itself, a link included, never what it points to.
Result<FileHandle> open_entry(std::string_view path, DWORD access) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, literal_extended_path(path));
  return open_entry_itself(wide, access);
}

}  // namespace

std::optional<std::string> parent_path(std::string_view path) {
  std::size_t root = windows_path_prefix(path).length;
  if (root < path.size() && is_windows_separator(path[root])) {
    ++root;  // the separator after the prefix belongs to the root
  }
  while (path.size() > root && is_windows_separator(path.back())) {
    path.remove_suffix(1);
  }
  if (path.size() <= root) {
    return std::nullopt;
  }
  const std::size_t last = path.find_last_of("/\\");
  if (last == std::string_view::npos || last < root) {
    return root == 0 ? std::nullopt : std::optional<std::string>(path.substr(0, root));
  }
  std::string_view parent = path.substr(0, last);
  while (parent.size() > root && is_windows_separator(parent.back())) {
    parent.remove_suffix(1);
  }
  return std::string(parent);
}

bool is_portable_name(std::string_view name) {
  // An over-long name reaches the system, which refuses it when the entry is
  // created, after its parents.
  const WindowsNameFault fault = windows_name_fault(name);
  return fault == WindowsNameFault::none || fault == WindowsNameFault::too_long;
}

bool names_network_or_device(std::string_view path) {
  switch (windows_path_prefix(path).kind) {
    case PathPrefixKind::share:
    case PathPrefixKind::verbatim_share:
    case PathPrefixKind::verbatim_other:
    case PathPrefixKind::device:
      return true;
    default:
      return false;
  }
}

std::string join_link_name(std::string_view base, std::string_view link_name) {
  if (windows_path_prefix(link_name).kind != PathPrefixKind::none) {
    return std::string(link_name);
  }
  if (!link_name.empty() && is_windows_separator(link_name.front())) {
    return std::string(base.substr(0, windows_path_prefix(base).length)) + std::string(link_name);
  }
  return join_path(base, link_name);
}

Result<std::string> canonicalize_trusted(std::string_view path) {
  PELORUN_TRY_ASSIGN(const WidePath absolute, absolute_path(path));
  return final_path(absolute.text());
}

Result<std::optional<std::string>> canonicalize(std::string_view path, const KnownDirectory* below) {
  PELORUN_TRY_ASSIGN(const WidePath absolute, absolute_path(path));
  PELORUN_TRY_ASSIGN(const std::optional<WidePath> resolved, resolve_links(absolute, below));
  if (!resolved) {
    return std::optional<std::string>();
  }
  PELORUN_TRY_ASSIGN(std::string canonical, final_path(resolved->text()));
  return std::optional<std::string>(std::move(canonical));
}

bool exists_without_following(std::string_view path, const KnownDirectory* below) {
  Result<WidePath> absolute = absolute_path(path);
  if (!absolute) {
    return false;
  }
  const std::optional<Below> inside = below_known(*absolute, below);
  if (!inside || inside->depth == 0) {
    return GetFileAttributesW(absolute->text().c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  // The directories on the way are gone through only once their links were
  // looked at, so that none leads to a network share.
  std::wstring name = std::move(absolute->parts.back());
  absolute->parts.pop_back();
  Result<std::optional<WidePath>> parent = resolve_links(*absolute, below);
  if (!parent || !*parent) {
    return false;
  }
  (*parent)->parts.push_back(std::move(name));
  return GetFileAttributesW((*parent)->text().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(std::string_view path, const KnownDirectory* below) {
  const Result<WidePath> absolute = absolute_path(path);
  if (!absolute) {
    return false;
  }
  if (below_known(*absolute, below)) {
    const Result<std::optional<WidePath>> resolved = resolve_links(*absolute, below);
    if (!resolved || !*resolved) {
      return false;
    }
    const DWORD attributes = GetFileAttributesW((*resolved)->text().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  const FileHandle handle(CreateFileW(absolute->text().c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    return false;
  }
  const Result<DWORD> attributes = read_attributes(handle.get());
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status create_directory(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, literal_extended_path(path));
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    return fail(last_os_error());
  }
  return {};
}

Status create_hard_link(std::string_view source, std::string_view link) {
  PELORUN_TRY_ASSIGN(const std::wstring from, literal_extended_path(source));
  PELORUN_TRY_ASSIGN(const std::wstring to, literal_extended_path(link));
  if (!CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
    return fail(last_os_error());
  }
  return {};
}

Status create_symbolic_link(std::string_view target, std::string_view link) {
  if (target.find('\0') != std::string_view::npos) {
    return fail(os_error(ERROR_INVALID_NAME));
  }
  PELORUN_TRY_ASSIGN(const std::wstring to, widen(target));
  PELORUN_TRY_ASSIGN(const std::wstring wide, literal_extended_path(link));
  if (CreateSymbolicLinkW(wide.c_str(), to.c_str(), allow_unprivileged_create)) {
    return {};
  }
  const DWORD code = GetLastError();
  // Systems before unprivileged links refuse the flag itself.
  if (code != ERROR_INVALID_PARAMETER) {
    return fail(os_error(code));
  }
  if (!CreateSymbolicLinkW(wide.c_str(), to.c_str(), 0)) {
    return fail(last_os_error());
  }
  return {};
}

Status remove_file(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, literal_extended_path(path));
  if (DeleteFileW(wide.c_str())) {
    return {};
  }
  const DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED) {
    return fail(os_error(code));
  }
  // A read-only file, or a link to a directory (junction, directory symbolic
  // link): removed through a handle on the entry itself.
  const Result<FileHandle> handle =
      open_entry_itself(wide, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!handle) {
    return fail(os_error(code));
  }
  PELORUN_TRY_ASSIGN(const DWORD attributes, read_attributes(handle->get()));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return fail(os_error(code));  // a real directory stays
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    PELORUN_TRY(clear_read_only(handle->get(), attributes));
  }
  return delete_by_handle(handle->get());
}

Status set_link_times(std::string_view path, std::uint64_t seconds) {
  PELORUN_TRY_ASSIGN(const FileHandle handle, open_entry(path, FILE_WRITE_ATTRIBUTES));
  return set_handle_times(handle.get(), seconds);
}

Status set_read_only(std::string_view path) {
  PELORUN_TRY_ASSIGN(const FileHandle handle, open_entry(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES));
  return add_read_only(handle.get());
}

Result<NewFile> NewFile::create(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, literal_extended_path(path));
  // CREATE_NEW with the link itself opened: an existing link, dangling or
  // not, is "exists" and never written through.
  FileHandle handle(CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, share_all, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) {
    return fail(last_os_error());
  }
  return NewFile(std::move(handle));
}

Status NewFile::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_.get(), bytes.data(), wanted, &written, nullptr)) {
      return fail(last_os_error());
    }
    bytes = bytes.subspan(written);
  }
  return {};
}

Status NewFile::skip(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(os_error(ERROR_INVALID_PARAMETER));
  }
  // Extended past its written data, a file that is not sparse gets zeros
  // written on NTFS up to the new end: a small archive could fill the disk.
  // Marking an already sparse file again changes nothing.
  DWORD returned = 0;
  if (!DeviceIoControl(handle_.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    const DWORD code = GetLastError();
    // A file system without sparse files (FAT, exFAT) has no such mark;
    // there the file is extended as it is.
    if (code != ERROR_INVALID_FUNCTION && code != ERROR_NOT_SUPPORTED) {
      return fail(os_error(code));
    }
  }
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(handle_.get(), distance, nullptr, FILE_CURRENT) || !SetEndOfFile(handle_.get())) {
    return fail(last_os_error());
  }
  return {};
}

Status NewFile::set_times(std::uint64_t seconds) { return set_handle_times(handle_.get(), seconds); }

Status NewFile::set_read_only() { return add_read_only(handle_.get()); }

}  // namespace pelorun
