/*
 * Answers the walk's questions about folders, files and links with Win32 calls. The root is first
 * turned into its extended-length form, and the walk builds the paths below it by appending names.
 * Listing a folder already tells which entries are links, so looking at an entry costs no further
 * call, but it yields no facts: the walk opens each entry it does not keep as a symbolic link to
 * get its size, time and identity. Paths are UTF-8 or WTF-8 outside and are widened just before a
 * system call.
 */
#include <cstddef>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/find_handle.h"
#include "base/os_error.h"
#include "base/path_error.h"
#include "base/utf.h"
#include "base/win32.h"
#include "base/win32_file.h"
#include "base/windows_path.h"
#include "pack/file_system.h"
#include "pack/source_tree_system.h"

#include <winioctl.h>

namespace pelorun::source_system {

namespace {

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

// The walk passes on the errors of system_root unchanged, so they must name the path here; it
// words those of the other calls itself.
Error path_failure(const std::string& path, const Error& cause) {
  return path_error("Cannot read", path, cause);
}

std::int64_t unix_time(FILETIME time) {
  // FILETIME counts 100 ns steps from 1601-01-01.
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  // The division drops fractions of a second, and the constant is the number of seconds from 1601
  // to 1970: 116444736000000000 ticks give 11644473600 seconds, hence 0. The subtraction is
  // signed, so times before 1970 come out negative.
  return static_cast<std::int64_t>(ticks / 10'000'000) - 11'644'473'600;
}

// The absolute extended-length form (\\?\C:\... or \\?\UNC\...), so that paths
// below the root may grow past MAX_PATH.
Result<std::string> extended_path(const std::string& path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  // The path must be made full before the prefix goes on, because Windows takes an extended-length
  // path literally and no longer resolves "." and ".." or turns '/' into '\'.
  const Result<std::wstring> full = full_path(wide);
  if (!full) {
    return fail(path_failure(path, full.error()));
  }
  return utf16_to_wtf8(extended_length_form(std::wstring_view(*full)));
}

}  // namespace

Result<std::string> system_root(std::string_view root) { return extended_path(std::string(root)); }

// Opens the path with links followed and reads what the handle knows.
Result<FileFacts> read_followed(const std::string& path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened. The wide sharing flags let
  // the call succeed while other programs have the file open.
  const FileHandle handle(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    return fail(last_os_error());
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle.get(), &information)) {
    return fail(last_os_error());
  }
  FileFacts facts;
  // Everything that is not a folder is read as a file.
  const bool directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.type = directory ? FileFacts::Type::directory : FileFacts::Type::regular_file;
  facts.writable = (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  facts.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  facts.mtime = unix_time(information.ftLastWriteTime);
  // Hard links share these numbers, which is how the scan finds files met twice and the walk
  // notices a link back into an open folder.
  facts.identity = {information.dwVolumeSerialNumber,
                    (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
  return facts;
}

Result<std::vector<ListedEntry>> list_directory(const std::string& directory) {
  PELORUN_TRY_ASSIGN(const std::wstring pattern, widen(directory + "\\*"));
  WIN32_FIND_DATAW found{};
  const FindHandle search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!search) {
    const Error error = last_os_error();
    if (error.os_code() == ERROR_FILE_NOT_FOUND) {
      return {};  // an empty root of a drive has not even "." and ".."
    }
    return fail(error);
  }
  std::vector<ListedEntry> entries;
  // The search call has already filled in the first entry, so it is handled before the next one is
  // asked for.
  do {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") {
      // The listing tells links apart; dwReserved0 holds a reparse point's tag.
      const bool reparse_point = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      const bool symbolic_link = reparse_point && found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
      // Junctions and other reparse points set `link` alone, so the walk follows them even with
      // --keep-symlinks.
      entries.push_back({.name = utf16_to_wtf8(name),
                         .look = EntryLook{.link = reparse_point, .symbolic_link = symbolic_link, .own = {}}});
    }
  } while (FindNextFileW(search.get(), &found));
  // FindNextFileW returns false both at the end and on failure, so the error is read before
  // another call can change it.
  const Error end = last_os_error();
  if (end.os_code() != ERROR_NO_MORE_FILES) {
    return fail(end);
  }
  return entries;
}

// The listing has told it already.
Result<EntryLook> look_at(const std::string&, const ListedEntry& listed) {
  return listed.look.value_or(EntryLook{});
}

Result<LinkFacts> read_symbolic_link(const std::string& path, const EntryLook&) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, so the time read below is the link's own
  // and a link that leads nowhere can still be stored.
  const FileHandle handle(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  if (!handle) {
    return fail(last_os_error());
  }
  FILETIME written{};
  if (!GetFileTime(handle.get(), nullptr, nullptr, &written)) {
    return fail(last_os_error());
  }
  std::vector<std::byte> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD returned = 0;
  if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
    return fail(last_os_error());
  }
  // This layout fits symbolic links only: a junction's data has no flags field, so its names start
  // four bytes earlier. The walk calls this just for entries listed with the symbolic-link tag.
  const auto* data = reinterpret_cast<const SymbolicLinkReparseBuffer*>(buffer.data());
  const auto* names = reinterpret_cast<const std::byte*>(data->path_buffer);
  const std::size_t names_end = offsetof(SymbolicLinkReparseBuffer, path_buffer);
  const auto name_at = [&](USHORT offset, USHORT length) -> std::wstring_view {
    // Offsets and lengths are in bytes, counted from path_buffer, which starts at byte 20. With 60
    // bytes returned, a name at offset 0 may be 40 bytes long, or 20 characters; one of 42 would
    // end past the data and gives an empty view.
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
  return LinkFacts{.target = utf16_to_wtf8(target), .mtime = unix_time(written)};
}

}  // namespace pelorun::source_system
