#include "base/executable_path.h"
#include "base/utf.h"
#include "base/win32.h"
#include "base/win32_string.h"

namespace pelorun {

Result<std::string> running_executable_path() {
  PELORUN_TRY_ASSIGN(const std::wstring path, read_system_string([](wchar_t* buffer, DWORD size) {
                       return GetModuleFileNameW(nullptr, buffer, size);
                     }));
  return utf16_to_wtf8(std::wstring_view(path));
}

}  // namespace pelorun
