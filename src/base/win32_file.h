#pragma once

// Windows file-system calls shared by the unpacker and the temporary
// directory: full and extended-length paths, an entry opened as itself,
// its attributes, and deletion through a handle. Errors are the system's
// own (os_error), with the code it gave.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/win32.h"

namespace pelorun {

// The system's full form of `path` (GetFullPathNameW): made absolute, with
// "/", "." and ".." and trailing dots and spaces read as every ordinary call
// reads them.
[[nodiscard]] Result<std::wstring> full_path(const std::wstring& path);

// The form of `path` that the system takes as it stands, without the
// 260-character limit: \\?\C:\... or \\?\UNC\server\share\... The path is
// made full first (full_path), since the prefix turns the system's own
// clean-up off; one already in that form stays as it is.
[[nodiscard]] Result<std::wstring> extended_length_path(std::string_view path);

// Opens the entry at `path` itself, a link or junction included, never what
// it points to; a directory too. Every sharing mode is allowed.
[[nodiscard]] Result<FileHandle> open_entry_itself(const std::wstring& path, DWORD access);

// The same with no sharing at all: refused (ERROR_SHARING_VIOLATION) while
// anyone else has the entry open, a process's current directory included,
// and nobody else may open it while the handle lives.
[[nodiscard]] Result<FileHandle> open_entry_exclusively(const std::wstring& path, DWORD access);

// The attributes of the entry behind `handle` (opened with
// FILE_READ_ATTRIBUTES).
[[nodiscard]] Result<DWORD> read_attributes(HANDLE handle);

// Gives the entry behind `handle` (opened with FILE_WRITE_ATTRIBUTES) these
// attributes; its times stay as they are.
[[nodiscard]] Status write_attributes(HANDLE handle, DWORD attributes);

// Clears FILE_ATTRIBUTE_READONLY of the entry behind `handle`, whose
// attributes read_attributes gave as `attributes`; the others stay.
[[nodiscard]] Status clear_read_only(HANDLE handle, DWORD attributes);

// Deletes the entry behind `handle` (opened with DELETE) once its last
// handle closes: the handle names it, so no other entry can take its place
// between a look at a name and the deletion.
[[nodiscard]] Status delete_by_handle(HANDLE handle);
// Takes back a delete_by_handle whose handle is still open.
[[nodiscard]] Status keep_by_handle(HANDLE handle);

}  // namespace pelorun
