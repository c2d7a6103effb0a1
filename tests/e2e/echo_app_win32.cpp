// A tiny application for the end-to-end tests: reports what it received as
// one JSON line on its standard output, then ends with a chosen status.
//
//   echo_app [--exit=N] [--sleep=MS] [--linger=MS] [--stderr=TEXT] [--read-stdin]
//            [--stdout-hex=HEX] [--stderr-hex=HEX] [any other arguments]
//
// N is decimal or 0x-prefixed hexadecimal (the full 32-bit range).
// --linger starts a detached copy of this program that sleeps for MS, so its
// file stays in use after this process has ended. --stderr writes TEXT to
// the standard error stream.
// --read-stdin reads standard input to its end first and adds "stdin_hex",
// the bytes read in hexadecimal. --stdout-hex and --stderr-hex write the
// bytes HEX spells (any bytes: line ends, NULs, invalid UTF-8) to standard
// output after the JSON line, and to standard error.
// When PELORUN_E2E_PROBE_EVENT names a handle value, that handle is signalled
// as an event: the test driver sees whether a handle reached this process.
// --report-folder-dacl adds "folder_dacl": the user's SID and the entries
// (SID, type, flags, mask) of the DACL of the folder this program runs from.
// --probe-launcher-window adds "launcher_window": whether the launcher's
// progress window answered a message while this program ran, and how long
// that and a broadcast to every window took.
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

#include "base/hex.h"
#include "base/utf.h"
#include "base/win32.h"
#include "package/metadata.h"

// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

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

std::string bytes_of_hex(std::wstring_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::wcstoul(std::wstring(hex.substr(i, 2)).c_str(), nullptr, 16));
  }
  return bytes;
}

std::string hex_of_bytes(std::string_view bytes) {
  return pelorun::lower_hex_text(std::as_bytes(std::span(bytes)));
}

// Standard input to its end (a pipe's writer closing it, or a file's end).
std::string read_standard_input() {
  std::string bytes;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  return bytes;
}

void write_all(DWORD which, std::string_view bytes) {
  DWORD written = 0;
  while (!bytes.empty() && WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                     nullptr) && written > 0) {
    bytes.remove_prefix(written);
  }
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    return "null";
  }
  std::string out = json_string(text);
  LocalFree(text);
  return out;
}

std::string folder_dacl_json(std::wstring_view program) {
  const std::wstring folder(program.substr(0, program.find_last_of(L'\\')));
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  alignas(8) BYTE user[256];
  DWORD size = 0;
  const bool have_user = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  CloseHandle(token);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &dacl, nullptr, &descriptor);
  std::string out = "{\"user\":" + (have_user ? sid_text(reinterpret_cast<TOKEN_USER*>(user)->User.Sid) : "null") +
                    ",\"error\":" + std::to_string(code) + ",\"entries\":";
  if (code != ERROR_SUCCESS || dacl == nullptr) {
    return out + "null}";
  }
  out += "[";
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* raw = nullptr;
    if (!GetAce(dacl, index, &raw)) {
      continue;
    }
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    out += (index == 0 ? "" : ",") + std::string("{\"sid\":") + sid_text(const_cast<DWORD*>(&ace->SidStart)) +
           ",\"type\":" + std::to_string(ace->Header.AceType) + ",\"flags\":" +
           std::to_string(ace->Header.AceFlags) + ",\"mask\":" + std::to_string(ace->Mask) + "}";
  }
  LocalFree(descriptor);
  return out + "]}";
}

DWORD parent_process_id() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

// The launcher (this program's parent) keeps its hidden progress window
// while it waits: a message to it, and a broadcast, must be answered.
std::string launcher_window_json() {
  struct Search {
    DWORD process;
    HWND found;
  } search{parent_process_id(), nullptr};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* search = reinterpret_cast<Search*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64];
        if (owner == search->process && GetClassNameW(window, name, 64) > 0 &&
            std::wstring_view(name) == L"PelorunProgressWindow") {
          search->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) {
    return "{\"found\":false}";
  }
  DWORD_PTR result = 0;
  ULONGLONG started = GetTickCount64();
  const bool answered = SendMessageTimeoutW(search.found, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &result) != 0;
  const ULONGLONG window_ms = GetTickCount64() - started;
  started = GetTickCount64();
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"PelorunEndToEndProbe"), 0, 0, SMTO_BLOCK, 3000,
                      &result);
  const ULONGLONG broadcast_ms = GetTickCount64() - started;
  return "{\"found\":true,\"answered\":" + std::string(answered ? "true" : "false") +
         ",\"window_ms\":" + std::to_string(window_ms) + ",\"broadcast_ms\":" + std::to_string(broadcast_ms) + "}";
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
  bool report_folder_dacl = false;
  bool probe_launcher_window = false;
  bool hold_a_file = false;
  bool read_stdin = false;
  std::string stdout_bytes;
  std::string stderr_bytes;
  for (const std::wstring& argument : crt_args) {
    read_stdin = read_stdin || argument == L"--read-stdin";
    if (argument.starts_with(L"--stdout-hex=")) {
      stdout_bytes = bytes_of_hex(std::wstring_view(argument).substr(13));
    } else if (argument.starts_with(L"--stderr-hex=")) {
      stderr_bytes = bytes_of_hex(std::wstring_view(argument).substr(13));
    }
    report_folder_dacl = report_folder_dacl || argument == L"--report-folder-dacl";
    probe_launcher_window = probe_launcher_window || argument == L"--probe-launcher-window";
    if (argument.starts_with(L"--exit=")) {
      status = parse_number(std::wstring_view(argument).substr(7));
    } else if (argument.starts_with(L"--sleep=")) {
      sleep_ms = parse_number(std::wstring_view(argument).substr(8));
    } else if (argument.starts_with(L"--linger=")) {
      linger_ms = parse_number(std::wstring_view(argument).substr(9));
    } else if (argument == L"--hold-a-file") {
      hold_a_file = true;
    } else if (argument.starts_with(L"--stderr=")) {
      error_text = argument.substr(9);
    }
  }

  const std::string stdin_bytes = read_stdin ? read_standard_input() : std::string();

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
                     (report_folder_dacl
                          ? ",\"folder_dacl\":" + folder_dacl_json(std::wstring_view(program, program_length))
                          : std::string()) +
                     (probe_launcher_window ? ",\"launcher_window\":" + launcher_window_json() : std::string()) +
                     (read_stdin ? ",\"stdin_hex\":\"" + hex_of_bytes(stdin_bytes) + "\"" : std::string()) +
                     "}\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (!error_text.empty()) {
    const std::string text = pelorun::utf16_to_wtf8(error_text);
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  write_all(STD_OUTPUT_HANDLE, stdout_bytes);
  write_all(STD_ERROR_HANDLE, stderr_bytes);
  if (hold_a_file) {
    // Beside the program, open until the process ends, as a program keeps
    // its data file; every sharing is allowed, deletion included.
    std::wstring held = std::wstring(program, program_length);
    held.resize(held.find_last_of(L'\\') + 1);
    held += L"held-by-child.txt";
    CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (linger_ms > 0) {
    // The copy left running holds a file of the folder open too.
    std::wstring command = L"\"" + std::wstring(program, program_length) + L"\" --hold-a-file --sleep=" +
                           std::to_wstring(linger_ms);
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
