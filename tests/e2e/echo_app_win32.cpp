// A tiny application for the end-to-end tests: reports what it received as
// one JSON line on its standard output, then ends with a chosen status.
//
//   echo_app [--exit=N] [--sleep=MS] [--linger=MS] [--stderr=TEXT] [any other arguments]
//
// N is decimal or 0x-prefixed hexadecimal (the full 32-bit range).
// --linger starts a detached copy of this program that sleeps for MS, so its
// file stays in use after this process has ended. --stderr writes TEXT to
// the standard error stream.
// When PELORUN_E2E_PROBE_EVENT names a handle value, that handle is signalled
// as an event: the test driver sees whether a handle reached this process.
// The line holds: "crt_args" (the C runtime's argv after argv[0]),
// "shell_args" (CommandLineToArgvW on the raw command line, after the
// first), "command_line", "cwd" and "backtrace" (the PELORUN_BACKTRACE value,
// or null when unset) and "started_at_100ns" (the system time at its start,
// in FILETIME units), "probe_event" (the PELORUN_E2E_PROBE_EVENT value, or
// null) and "probe_event_set" (whether signalling it succeeded).


#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf.h"
#include "base/win32.h"
#include "package/metadata.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace {

std::string json_string(std::wstring_view text) {
  std::string out;
  pelorun::append_json_string(out, pelorun::utf16_to_wtf8(text));
  return out;
}

std::string json_list(const std::vector<std::wstring>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : ",") + json_string(items[i]);
  }
  return out + "]";
}

std::uint32_t parse_number(std::wstring_view text) {
  const bool hex = text.starts_with(L"0x") || text.starts_with(L"0X");
  return static_cast<std::uint32_t>(std::wcstoull(std::wstring(text.substr(hex ? 2 : 0)).c_str(), nullptr, hex ? 16 : 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  FILETIME started_clock{};
  GetSystemTimePreciseAsFileTime(&started_clock);
  std::vector<std::wstring> crt_args(argv + 1, argv + argc);

  std::vector<std::wstring> shell_args;
  int shell_count = 0;
  if (wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &shell_count); parsed != nullptr) {
    shell_args.assign(parsed + (shell_count > 0 ? 1 : 0), parsed + shell_count);
    LocalFree(parsed);
  }

  std::uint32_t status = 0;
  DWORD sleep_ms = 0;
  DWORD linger_ms = 0;
  std::wstring error_text;
  for (const std::wstring& argument : crt_args) {
    if (argument.starts_with(L"--exit=")) {
      status = parse_number(std::wstring_view(argument).substr(7));
    } else if (argument.starts_with(L"--sleep=")) {
      sleep_ms = parse_number(std::wstring_view(argument).substr(8));
    } else if (argument.starts_with(L"--linger=")) {
      linger_ms = parse_number(std::wstring_view(argument).substr(9));
    } else if (argument.starts_with(L"--stderr=")) {
      error_text = argument.substr(9);
    }
  }

  wchar_t cwd[MAX_PATH * 4];
  const DWORD cwd_length = GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd);
  wchar_t backtrace[64];
  const DWORD backtrace_length = GetEnvironmentVariableW(L"PELORUN_BACKTRACE", backtrace, 64);
  wchar_t probe[32];
  const DWORD probe_length = GetEnvironmentVariableW(L"PELORUN_E2E_PROBE_EVENT", probe, 32);
  bool probe_set = false;
  if (probe_length > 0 && probe_length < 32) {
    probe_set = SetEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(probe, nullptr, 10)))) != 0;
  }
  wchar_t program[MAX_PATH * 4];
  const DWORD program_length = GetModuleFileNameW(nullptr, program, static_cast<DWORD>(std::size(program)));

  std::string line = "{\"crt_args\":" + json_list(crt_args) + ",\"shell_args\":" + json_list(shell_args) +
                     ",\"command_line\":" + json_string(GetCommandLineW()) +
                     ",\"program\":" + json_string(std::wstring_view(program, program_length)) +
                     ",\"cwd\":" + json_string(std::wstring_view(cwd, cwd_length)) + ",\"backtrace\":" +
                     (backtrace_length == 0 ? std::string("null")
                                            : json_string(std::wstring_view(backtrace, backtrace_length))) +
                     ",\"probe_event\":" +
                     (probe_length == 0 || probe_length >= 32 ? std::string("null")
                                                              : json_string(std::wstring_view(probe, probe_length))) +
                     ",\"probe_event_set\":" + (probe_set ? "true" : "false") + ",\"started_at_100ns\":" +
                     std::to_string((static_cast<std::uint64_t>(started_clock.dwHighDateTime) << 32) |
                                    started_clock.dwLowDateTime) +
                     "}\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (!error_text.empty()) {
    const std::string text = pelorun::utf16_to_wtf8(error_text);
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  if (linger_ms > 0) {
    std::wstring command = L"\"" + std::wstring(program, program_length) + L"\" --sleep=" + std::to_wstring(linger_ms);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                       &started)) {
      CloseHandle(started.hThread);
      CloseHandle(started.hProcess);
    }
  }
  if (sleep_ms > 0) {
    Sleep(sleep_ms);
  }
  ExitProcess(status);
}
