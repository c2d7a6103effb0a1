#include "launcher/launch/command_processor.h"

#include "base/os_error.h"
#include "base/utf.h"
#include "base/win32.h"

namespace pelorun {

Result<std::string> system_command_processor() {
  wchar_t directory[MAX_PATH];
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0) {
    return fail(last_os_error());
  }
  if (length >= MAX_PATH) {
    return fail(ErrorKind::other, "the system directory's path is too long");
  }
  return utf16_to_wtf8(std::wstring_view(directory, length)) + "\\cmd.exe";
}

}  // namespace pelorun
