/*
 * Turns Win32 error codes into the program's Error values. os_error combines three parts: a kind
 * picked by kind_of_win32_error, the text from system_message, and the number itself.
 * last_os_error feeds it the calling thread's last error code.
 */
#include "base/os_error.h"
#include "base/utf.h"
#include "base/win32.h"

namespace pelorun {

namespace {

ErrorKind kind_of_win32_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrorKind::not_found;
    case ERROR_ACCESS_DENIED:
    // A file that someone else holds open or has locked counts as permission_denied, like a
    // refused access.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::permission_denied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::already_exists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorKind::storage_full;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ErrorKind::out_of_memory;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    // negative_seek_code returns this code, so an os_error built from it has the kind
    // invalid_input.
    case ERROR_NEGATIVE_SEEK:
      return ErrorKind::invalid_input;
    case ERROR_HANDLE_EOF:
      return ErrorKind::unexpected_end_of_data;
    default:
      return ErrorKind::other;
  }
}

}  // namespace

std::string system_message(std::uint32_t code, std::string_view insert) {
  wchar_t buffer[2048];
  // Inserts are filled afterwards: FormatMessageW would read as many
  // arguments as the message names, more than we could know to pass.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, buffer, static_cast<DWORD>(std::size(buffer)),
                                      nullptr);
  // Zero means that no text was produced, for instance because the system knows no message for the
  // code; os_error still appends the number.
  if (length == 0) {
    return "Unknown error";
  }
  std::wstring_view message(buffer, length);
  // The system ends its messages with a line break, which the rendering drops.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.remove_suffix(1);
  }
  // The text becomes UTF-8 first because `insert` is a narrow string.
  return fill_message_inserts(utf16_to_wtf8(message), insert);
}

Error os_error(std::uint32_t code, std::string_view insert) {
  return Error::from_os(kind_of_win32_error(code), code,
                        system_message(code, insert) + " (os error " + std::to_string(code) + ")");
}

// GetLastError runs as an argument, before FormatMessageW inside os_error can overwrite the code.
Error last_os_error(std::string_view insert) { return os_error(GetLastError(), insert); }

std::uint32_t negative_seek_code() { return ERROR_NEGATIVE_SEEK; }

}  // namespace pelorun
