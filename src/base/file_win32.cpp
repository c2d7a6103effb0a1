/*
 * Reads files through Win32 handles, with paths widened to UTF-16 first. The position is kept in
 * File and each read carries its own offset, so seek only stores a number and makes no system
 * call.
 */
#include "base/file.h"
#include "base/os_error.h"
#include "base/utf.h"
#include "base/win32.h"

namespace pelorun {

void FileHandleTraits::close(Raw handle) noexcept { CloseHandle(handle); }
void KernelHandleTraits::close(Raw handle) noexcept { CloseHandle(handle); }

Status close_file(FileHandle handle) {
  // The handle gives up ownership first, so its destructor does not close it a second time.
  if (!CloseHandle(handle.release())) {
    return fail(last_os_error());
  }
  return {};
}

Result<File> File::open_for_reading(std::string_view path, WritersWhileOpen writers) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  // Deletion is shared in both modes; only write sharing depends on `writers`.
  const DWORD sharing =
      FILE_SHARE_READ | FILE_SHARE_DELETE | (writers == WritersWhileOpen::allowed ? FILE_SHARE_WRITE : 0);
  FileHandle handle(
      CreateFileW(wide.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    return fail(last_os_error());
  }
  return File(std::move(handle));
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_.get(), &size)) {
    return fail(last_os_error());
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(os_error(ERROR_NEGATIVE_SEEK));
  }
  position_ = offset;
  return {};
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  // ReadFile takes a 32-bit count; a shorter read is fine for callers. The
  // offset goes with each read (which also moves the handle's own pointer,
  // so nothing here relies on that pointer).
  const DWORD wanted = buffer.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(buffer.size());
  OVERLAPPED at{};
  // The offset travels as two 32-bit halves: 0x1'0000'0010 gives Offset 0x10 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD count = 0;
  if (!ReadFile(handle_.get(), buffer.data(), wanted, &count, &at)) {
    const DWORD code = GetLastError();
    // With an offset given, ReadFile reports the end of a file as ERROR_HANDLE_EOF, and a pipe
    // whose writer has gone as ERROR_BROKEN_PIPE. Callers expect a count of 0 at the end, so both
    // become that.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      return 0;
    }
    return fail(os_error(code));
  }
  return static_cast<std::size_t>(count);
}

bool attributes_readable(std::string_view path) {
  const auto wide = widen(path);
  // A path that cannot be widened counts as not readable; the error itself is dropped.
  return wide && GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace pelorun
