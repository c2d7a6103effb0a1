#include "base/executable_path.h"
#include "base/os_error.h"
#include "base/utf.h"
#include "base/win32.h"

namespace pelorun {

Result<std::string> running_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return fail(last_os_error());
    }
    // A full buffer means the name may have been cut: try a larger one.
    if (length < path.size()) {
      path.resize(length);
      return utf16_to_wtf8(std::wstring_view(path));
    }
    if (path.size() >= 32768) {
      return fail(os_error(ERROR_INSUFFICIENT_BUFFER));
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace pelorun
