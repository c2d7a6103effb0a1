#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/os_error.h"
#include "base/utf.h"
#include "base/win32.h"
#include "base/win32_string.h"
#include "base/windows_path.h"
#include "pack/file_system.h"
#include "pack/source_tree.h"

#include <winioctl.h>

namespace pelorun {

namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;

// The symbolic-link form of REPARSE_DATA_BUFFER, which only the driver kit
// headers declare.
struct SymbolicLinkReparseBuffer {
  ULONG reparse_tag;
  USHORT reparse_data_length;
  USHORT reserved;
  USHORT substitute_name_offset;
  USHORT substitute_name_length;
  USHORT print_name_offset;
  USHORT print_name_length;
  ULONG flags;
  WCHAR path_buffer[1];
};

struct FindCloser {
  void operator()(HANDLE handle) const noexcept { FindClose(handle); }
};

Error path_failure(const std::string& path, const Error& cause) {
  return file_error("Cannot read", path, cause);
}

std::int64_t unix_time(FILETIME time) {
  // FILETIME counts 100 ns steps from 1601-01-01.
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10'000'000) - 11'644'473'600;
}

// The absolute extended-length form (\\?\C:\... or \\?\UNC\...), so that paths
// below the root may grow past MAX_PATH.
Result<std::string> extended_path(const std::string& path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  const Result<std::wstring> full = read_system_string([&](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(wide.c_str(), size, buffer, nullptr);
  });
  if (!full) {
    return fail(path_failure(path, full.error()));
  }
  return utf16_to_wtf8(extended_length_form(std::wstring_view(*full)));
}

class Walker {
 public:
  Walker(const ScanOptions& options, std::vector<ScannedItem>& items) : options_(options), items_(items) {}

  Status walk_root(const std::string& given_root) {
    PELORUN_TRY_ASSIGN(const std::string root, extended_path(given_root));
    BY_HANDLE_FILE_INFORMATION information{};
    if (auto read = read_information(root, information); !read) {
      return fail(path_failure(given_root, read.error()));
    }
    return walk_directory(root, "", identity_of(information));
  }

 private:
  static Identity identity_of(const BY_HANDLE_FILE_INFORMATION& information) {
    return {information.dwVolumeSerialNumber,
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
  }

  // Opens the path with links followed and reads what the handle knows.
  static Status read_information(const std::string& path, BY_HANDLE_FILE_INFORMATION& information) {
    PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
    const FileHandle handle(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) {
      return fail(last_os_error());
    }
    if (!GetFileInformationByHandle(handle.get(), &information)) {
      return fail(last_os_error());
    }
    return {};
  }

  Status walk(const std::string& directory, const std::string& prefix) {
    PELORUN_TRY_ASSIGN(const std::wstring pattern, widen(directory + "\\*"));
    WIN32_FIND_DATAW found{};
    const HANDLE first = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                          nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (first == INVALID_HANDLE_VALUE) {
      const Error error = last_os_error();
      if (error.os_code() == ERROR_FILE_NOT_FOUND) {
        return {};  // an empty root of a drive has not even "." and ".."
      }
      return fail(path_failure(directory, error));
    }
    std::unique_ptr<void, FindCloser> search(first);
    struct Found {
      std::string name;
      DWORD attributes;
      DWORD reparse_tag;
    };
    std::vector<Found> names;
    do {
      const std::wstring_view name(found.cFileName);
      if (name != L"." && name != L"..") {
        names.push_back({utf16_to_wtf8(name), found.dwFileAttributes, found.dwReserved0});
      }
    } while (FindNextFileW(search.get(), &found));
    const Error end = last_os_error();
    if (end.os_code() != ERROR_NO_MORE_FILES) {
      return fail(path_failure(directory, end));
    }
    search.reset();
    for (const Found& item : names) {
      const std::string system_path = directory + "\\" + item.name;
      const std::string path = prefix.empty() ? item.name : prefix + "/" + item.name;
      const bool symlink = (item.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                           item.reparse_tag == IO_REPARSE_TAG_SYMLINK;
      if (symlink && options_.keep_symlinks) {
        PELORUN_TRY(add_symlink(system_path, path));
      } else {
        PELORUN_TRY(add(system_path, path, (item.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0));
      }
    }
    return {};
  }

  Status add(const std::string& system_path, const std::string& path, bool reparse_point) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (auto read = read_information(system_path, information); !read) {
      if (reparse_point) {
        return fail(read.error().wrapped("Cannot pack " + system_path + ": the link leads nowhere (" +
                                         read.error().text() +
                                         "); pass --keep-symlinks to store links as links"));
      }
      return fail(path_failure(system_path, read.error()));
    }
    const bool writable = (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    ScannedItem item;
    item.entry.path = path;
    item.entry.mtime = unix_time(information.ftLastWriteTime);
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      item.entry.kind = SourceKind::directory;
      item.entry.mode = writable ? 0755 : 0555;
      items_.push_back(std::move(item));
      return walk_directory(system_path, path, identity_of(information));
    }
    item.entry.kind = SourceKind::regular_file;
    item.entry.mode = writable ? 0644 : 0444;
    item.entry.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    item.entry.system_path = system_path;
    item.identity = identity_of(information);
    items_.push_back(std::move(item));
    return {};
  }

  Status add_symlink(const std::string& system_path, const std::string& path) {
    PELORUN_TRY_ASSIGN(const std::wstring wide, widen(system_path));
    const FileHandle handle(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
    if (!handle) {
      return fail(path_failure(system_path, last_os_error()));
    }
    FILETIME written{};
    if (!GetFileTime(handle.get(), nullptr, nullptr, &written)) {
      return fail(path_failure(system_path, last_os_error()));
    }
    std::vector<std::byte> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
      return fail(path_failure(system_path, last_os_error()));
    }
    const auto* data = reinterpret_cast<const SymbolicLinkReparseBuffer*>(buffer.data());
    const auto* names = reinterpret_cast<const std::byte*>(data->path_buffer);
    const std::size_t names_end = offsetof(SymbolicLinkReparseBuffer, path_buffer);
    const auto name_at = [&](USHORT offset, USHORT length) -> std::wstring_view {
      if (names_end + offset + length > returned) {
        return {};
      }
      return {reinterpret_cast<const wchar_t*>(names + offset), length / sizeof(wchar_t)};
    };
    // The print name is the target as the user gave it; the substitute name
    // is the NT form ("\??\C:\...").
    std::wstring_view target = name_at(data->print_name_offset, data->print_name_length);
    if (target.empty()) {
      target = name_at(data->substitute_name_offset, data->substitute_name_length);
      if (target.starts_with(L"\\??\\")) {
        target.remove_prefix(4);
      }
    }
    ScannedItem item;
    item.entry.path = path;
    item.entry.kind = SourceKind::symbolic_link;
    item.entry.mode = 0777;
    item.entry.mtime = unix_time(written);
    item.entry.link_target = utf16_to_wtf8(target);
    items_.push_back(std::move(item));
    return {};
  }

  // Followed links and junctions can lead back into a folder being walked;
  // that would never end.
  Status walk_directory(const std::string& system_path, const std::string& path, Identity identity) {
    for (const Identity& open : open_directories_) {
      if (open == identity) {
        return fail(ErrorKind::invalid_data,
                    "Cannot pack " + system_path +
                        ": a link leads back into a folder that contains it; pass --keep-symlinks to store "
                        "links as links");
      }
    }
    open_directories_.push_back(identity);
    Status result = walk(system_path, path);
    open_directories_.pop_back();
    return result;
  }

  const ScanOptions& options_;
  std::vector<ScannedItem>& items_;
  std::vector<Identity> open_directories_;
};

}  // namespace

Result<std::vector<ScannedItem>> scan_items(std::string_view root, const ScanOptions& options) {
  std::vector<ScannedItem> items;
  Walker walker(options, items);
  PELORUN_TRY(walker.walk_root(std::string(root)));
  return items;
}

}  // namespace pelorun
