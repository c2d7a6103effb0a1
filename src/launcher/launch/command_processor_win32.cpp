/*
 * Asks Windows for the system directory, passes on a failure, and converts the answer to WTF-8,
 * which keeps even unpaired surrogates intact.
 */
#include "launcher/launch/command_processor.h"

#include "base/utf.h"
#include "base/win32.h"
#include "base/win32_string.h"

namespace pelorun {

Result<std::string> system_command_processor() {
  PELORUN_TRY_ASSIGN(const std::wstring directory, read_system_string([](wchar_t* buffer, DWORD size) {
                       return GetSystemDirectoryW(buffer, size);
                     }));
  return utf16_to_wtf8(directory) + "\\cmd.exe";
}

}  // namespace pelorun
