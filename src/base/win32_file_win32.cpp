/*
 * Puts UTF-8 paths into extended-length form and works on existing directory entries through open
 * handles. An entry is opened by path once; its attributes and deletion mark are then read or set
 * on that handle, so a rename in between cannot redirect the step to another file.
 */
#include "base/win32_file.h"

#include "base/os_error.h"
#include "base/utf.h"
#include "base/win32_string.h"
#include "base/windows_path.h"

namespace pelorun {

Result<std::wstring> full_path(const std::wstring& path) {
  return read_system_string([&](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(path.c_str(), size, buffer, nullptr);
  });
}

Result<std::wstring> extended_length_path(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  if (wide.starts_with(LR"(\\?\)")) {
    return wide;
  }
  PELORUN_TRY_ASSIGN(const std::wstring full, full_path(wide));
  return extended_length_form(std::wstring_view(full));
}

namespace {

Result<FileHandle> open_entry(const std::wstring& path, DWORD access, DWORD sharing) {
  // OPEN_REPARSE_POINT opens a link itself, not its target; without BACKUP_SEMANTICS a directory
  // could not be opened.
  FileHandle handle(CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    return fail(last_os_error());
  }
  return handle;
}

// Needs a handle with DELETE access. The entry disappears only when its handles close, so until
// then false takes back an earlier true.
Status set_delete_disposition(HANDLE handle, bool delete_file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = delete_file ? TRUE : FALSE;
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    return fail(last_os_error());
  }
  return {};
}

}  // namespace

Result<FileHandle> open_entry_itself(const std::wstring& path, DWORD access) {
  return open_entry(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

Result<FileHandle> open_entry_exclusively(const std::wstring& path, DWORD access) {
  return open_entry(path, access, 0);
}

Result<DWORD> read_attributes(HANDLE handle) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) {
    return fail(last_os_error());
  }
  return info.FileAttributes;
}

Status write_attributes(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO change{};  // times left at zero stay as they are
  // Zero would mean "unchanged"; no attribute at all is spelled NORMAL.
  change.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change)) {
    return fail(last_os_error());
  }
  return {};
}

Status clear_read_only(HANDLE handle, DWORD attributes) {
  // Read-only alone (0x1) leaves 0, which write_attributes turns into NORMAL; passed on as 0, the
  // flag would stay set.
  return write_attributes(handle, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

Status delete_by_handle(HANDLE handle) { return set_delete_disposition(handle, true); }

Status keep_by_handle(HANDLE handle) { return set_delete_disposition(handle, false); }

}  // namespace pelorun
