/*
 * Gives the path queries and the raw PendingFile operations on Windows. Paths arrive as narrow
 * strings and are widened before each system call; a path that cannot be widened is an error,
 * except in path_type, which calls it missing, and in discard, which skips the deletion. Queries
 * about an existing path go through a handle opened for attributes, so they describe the target of
 * a link and not the link itself.
 */
#include "base/find_handle.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/path_error.h"
#include "base/utf.h"
#include "base/win32.h"
#include "base/win32_string.h"
#include "pack/file_system.h"

namespace pelorun {

namespace {

// Opens anything, a directory too, for reading its attributes only; links
// are followed.
FileHandle open_for_attributes(const std::wstring& path) {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Sharing all three modes
  // keeps this short look from blocking others that read, write or delete the file.
  return FileHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

PathType path_type(std::string_view path) {
  const auto wide = widen(path);
  if (!wide) {
    return PathType::missing;
  }
  const FileHandle handle = open_for_attributes(*wide);
  BY_HANDLE_FILE_INFORMATION information{};
  // The handle is tested first, so a failed open never reaches the query. Either failure, denied
  // access included, reads as missing.
  if (!handle || !GetFileInformationByHandle(handle.get(), &information)) {
    return PathType::missing;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return PathType::directory;
  }
  return (information.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ? PathType::other : PathType::regular_file;
}

Result<std::string> canonical_path(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  const FileHandle handle = open_for_attributes(wide);
  if (!handle) {
    return fail(last_os_error());
  }
  // The extended-length form (\\?\C:\...), which also works past MAX_PATH.
  PELORUN_TRY_ASSIGN(const std::wstring result, read_system_string([&](wchar_t* buffer, DWORD size) {
                       return GetFinalPathNameByHandleW(handle.get(), buffer, size, FILE_NAME_NORMALIZED);
                     }));
  // Windows file names may hold unpaired surrogates, which UTF-8 cannot express but WTF-8 can.
  return utf16_to_wtf8(std::wstring_view(result));
}

Status make_directory(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    // Taken before path_type makes system calls of its own, which can replace the thread's last
    // error. The failure is forgiven only when a directory already stands at the path.
    const Error error = last_os_error();
    if (error.kind() != ErrorKind::already_exists || path_type(path) != PathType::directory) {
      return fail(path_error("Cannot create", path, error));
    }
  }
  return {};
}

Result<bool> directory_is_empty(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::wstring pattern, widen(std::string(path) + "\\*"));
  WIN32_FIND_DATAW found{};
  const FindHandle search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, 0));
  if (!search) {
    const Error error = last_os_error();
    if (error.os_code() == ERROR_FILE_NOT_FOUND) {
      return true;  // the root of an empty drive lists not even "." and ".."
    }
    return fail(path_error("Cannot read", path, error));
  }
  bool empty = true;
  // The search call has already put the first entry in `found`, so the test must come before the
  // first FindNextFileW or that entry would be skipped.
  do {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") {
      empty = false;
      break;
    }
  } while (FindNextFileW(search.get(), &found));
  return empty;
}

// The temporary file sits in the folder of the final path, hence on the same volume, which both
// the rename and the hard link need. The process id keeps two running packers from choosing the
// same base.
std::string PendingFile::temporary_base(const std::string& final_path) {
  return directory_of(final_path) + "\\." + last_component(final_path) + ".pelorun-" +
         std::to_string(GetCurrentProcessId());
}

// CREATE_NEW fails if the name is taken, so an existing file is never truncated. Read sharing
// matters too: the embedded layout in pack.cpp reads its compressed payload back by path while the
// PendingFile is still alive.
Result<FileHandle> PendingFile::open_new(const std::string& path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  FileHandle handle(
      // Delete sharing: the console's handler deletes a partial file while
      // it is still open when the console closes or the session ends.
      CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    return fail(last_os_error());
  }
  return handle;
}

Status PendingFile::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so large spans go out in pieces: 0x90000000 bytes become two
    // writes of 0x40000000 and one of 0x10000000.
    const DWORD wanted = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    OVERLAPPED at{};
    // The position is split into 32-bit halves: offset 0x120000000 gives OffsetHigh 1 and Offset
    // 0x20000000. Passing it with each write makes the result independent of the current file
    // position.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!WriteFile(handle_.get(), bytes.data(), wanted, &written, &at)) {
      const Error error = last_os_error();
      return fail(path_error("Cannot write", final_path_, error));
    }
    bytes = bytes.subspan(written);
    offset += written;
  }
  return {};
}

Status PendingFile::replace_file(const std::string& from, const std::string& to) {
  PELORUN_TRY_ASSIGN(const std::wstring wide_from, widen(from));
  PELORUN_TRY_ASSIGN(const std::wstring wide_to, widen(to));
  // Without MOVEFILE_REPLACE_EXISTING the move would fail whenever `to` exists.
  if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(last_os_error());
  }
  return {};
}

Status PendingFile::link_file(const std::string& from, const std::string& to) {
  PELORUN_TRY_ASSIGN(const std::wstring wide_from, widen(from));
  PELORUN_TRY_ASSIGN(const std::wstring wide_to, widen(to));
  // CreateHardLinkW takes the new name first, the reverse of this method's parameters. It fails if
  // `to` exists.
  if (!CreateHardLinkW(wide_to.c_str(), wide_from.c_str(), nullptr)) {
    return fail(last_os_error());
  }
  return {};
}

Status PendingFile::remove_file(const std::string& path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  if (!DeleteFileW(wide.c_str())) {
    return fail(last_os_error());
  }
  return {};
}

// Closes before deleting, because a file deleted while open keeps its name in use until the last
// handle goes. Clearing the path makes a second call do nothing.
void PendingFile::discard() noexcept {
  handle_.reset();
  if (!temporary_path_.empty()) {
    if (const auto wide = widen(temporary_path_)) {
      DeleteFileW(wide->c_str());
    }
    temporary_path_.clear();
  }
}

}  // namespace pelorun
