/*
 * Turns the process's command line into a list of WTF-8 arguments: the splitting function is
 * looked up in shell32 at run time, its array is freed through a deleter, and each word is
 * converted.
 */
#include "base/command_line.h"

#include <memory>

#include "base/local_memory.h"
#include "base/os_error.h"
#include "base/system_library.h"
#include "base/utf.h"
#include "base/win32.h"

namespace pelorun {

namespace {

using CommandLineToArgvFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);

}  // namespace

Result<std::vector<std::string>> own_command_line_arguments() {
  const auto split = as_function<CommandLineToArgvFunction>(find_system_function(L"shell32.dll", "CommandLineToArgvW"));
  if (split == nullptr) {
    return fail(last_os_error());
  }
  int count = 0;
  const std::unique_ptr<LPWSTR[], LocalFreeDeleter> words(split(GetCommandLineW(), &count));
  if (!words) {
    return fail(last_os_error());
  }
  std::vector<std::string> arguments;
  // Word 0 is the program name, so a count of 1 gives an empty list.
  for (int i = 1; i < count; ++i) {
    arguments.push_back(utf16_to_wtf8(std::wstring_view(words[i])));
  }
  return arguments;
}

}  // namespace pelorun
