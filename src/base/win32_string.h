#pragma once

// Reading a string the system writes into a buffer of the caller's size.

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/os_error.h"
#include "base/win32.h"

namespace pelorun {

// Calls `fill(buffer, size)`, a Win32 call that writes a string into
// `buffer`, with a larger buffer until the whole string fits. It returns the
// length written, or 0 on failure with the code in GetLastError. When the
// buffer is too small, most such calls return the size needed (terminator
// included); GetModuleFileNameW returns the buffer's size, the string cut,
// and gets twice the room each time, up to the 32,768 units a path can have.
template <typename Fill>
[[nodiscard]] Result<std::wstring> read_system_string(Fill fill) {
  constexpr std::size_t largest_path = 32768;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return fail(last_os_error());
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    if (length > buffer.size()) {
      buffer.resize(length);
    } else if (buffer.size() < largest_path) {
      buffer.resize(buffer.size() * 2);
    } else {
      return fail(os_error(ERROR_INSUFFICIENT_BUFFER));
    }
  }
}

}  // namespace pelorun
