/*
 * Builds a fatal report as one string, message first, then either a stack backtrace or a note on
 * how to get one, and writes it to the error stream in one call. Frames are given as module
 * offsets or raw addresses, with no symbol lookup. Reporting alone returns to the caller; only the
 * stopping variant ends the process.
 */
#include "launcher/main/fatal_report.h"

#include <array>
#include <cstdio>
#include <string>

#include "base/utf.h"
#include "base/win32.h"
#include "launcher/main/error_stream.h"

namespace pelorun {

namespace {

bool backtrace_requested() {
  wchar_t value[8];
  const DWORD length = GetEnvironmentVariableW(backtrace_variable, value, static_cast<DWORD>(std::size(value)));
  // The length excludes the terminator on success, is 0 when unset and is the needed size when the
  // buffer is too small, so "10" or a longer value fails before value[0] is read.
  return length == 1 && value[0] == L'1';
}

// "name.exe+0x1a2b" for an address inside a loaded module, the bare address
// otherwise. Module offsets stay meaningful across address randomisation,
// so a report can be matched against the map file or a debugger later.
std::string describe_address(void* address) {
  char text[64];
  HMODULE module = nullptr;
  // The reference count stays unchanged, so the module must not be freed here.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module)) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    // A truncated path returns MAX_PATH; the bare address is used then.
    if (length > 0 && length < MAX_PATH) {
      std::wstring_view name(path, length);
      if (const std::size_t slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
        name.remove_prefix(slash + 1);
      }
      // A module handle is its load address: 0x140001a2b in a module at 0x140000000 gives +0x1a2b.
      const auto offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
      std::snprintf(text, sizeof(text), "+0x%llx", static_cast<unsigned long long>(offset));
      return utf16_to_wtf8(name) + text;
    }
  }
  std::snprintf(text, sizeof(text), "0x%016llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

}  // namespace

void report_fatal_error(std::string_view message) {
  std::string report = "fatal error: ";
  report += message;
  report += '\n';
  if (backtrace_requested()) {
    // Frames beyond the innermost 62 are left out.
    std::array<void*, 62> frames{};
    // Skips this function's own frame.
    const USHORT count = RtlCaptureStackBackTrace(1, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
    report += "stack backtrace:\n";
    for (USHORT index = 0; index < count; ++index) {
      char number[16];
      std::snprintf(number, sizeof(number), "%4u: ", static_cast<unsigned>(index));
      report += number;
      report += describe_address(frames[index]);
      report += '\n';
    }
  } else {
    report += "note: run with `PELORUN_BACKTRACE=1` environment variable to display a backtrace\n";
  }
  write_error_text(report);
}

void stop_fatally(std::string_view message) {
  report_fatal_error(message);
  ExitProcess(101);
}

}  // namespace pelorun
