#include "base/utf.h"
#include "base/win32.h"
#include "base/win32_string.h"
#include "cli/launcher_lookup.h"

namespace pelorun {

// The wide call: getenv would give the value in the ANSI code page.
std::string read_launcher_environment_variable(std::string_view name) {
  const std::wstring wide_name = widen_lossy(name);
  auto value = read_system_string(
      [&wide_name](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(wide_name.c_str(), buffer, size); });
  // Unset, and set but empty, both read as 0 characters.
  return value ? utf16_to_wtf8(std::wstring_view(*value)) : std::string();
}

}  // namespace pelorun
