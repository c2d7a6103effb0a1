#include "launcher/main/error_stream.h"

#include <string>

#include "base/utf.h"
#include "base/win32.h"

namespace pelorun {

void write_error_text(std::string_view text) {
  const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD mode = 0;
  if (GetConsoleMode(stream, &mode)) {
    // A console shows UTF-16 correctly whatever its code page. utf8_lossy
    // first: an unpaired surrogate (WTF-8) is shown as U+FFFD here too.
    const std::wstring wide = widen_lossy(utf8_lossy(text));
    DWORD written = 0;
    WriteConsoleW(stream, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // Files and pipes get the UTF-8 bytes; a short write continues where it stopped.
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
    if (!WriteFile(stream, text.data(), chunk, &written, nullptr) || written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

void write_error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_error_text(line);
}

}  // namespace pelorun
