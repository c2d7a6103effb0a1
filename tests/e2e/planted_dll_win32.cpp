// A stand-in for a system library, for the DLL-planting test: built as
// bcryptprimitives.dll and put beside a program. Whenever a process loads
// it, it appends that process's path to "planted-dll-loaded.txt" beside
// itself, so the test can tell which programs picked it up. Its ProcessPrng
// fails and gives nothing, as a hostile copy might.

#include "base/win32.h"

namespace {

void record_load(HMODULE self) {
  wchar_t marker[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(self, marker, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) {
    return;
  }
  DWORD end = length;
  while (end > 0 && marker[end - 1] != L'\\') {
    --end;
  }
  const wchar_t name[] = L"planted-dll-loaded.txt";
  if (end + sizeof(name) / sizeof(wchar_t) > MAX_PATH * 4) {
    return;
  }
  for (DWORD i = 0; i < sizeof(name) / sizeof(wchar_t); ++i) {
    marker[end + i] = name[i];
  }
  // Only kernel32 here: DllMain runs under the loader lock.
  HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  wchar_t program[MAX_PATH * 4];
  const DWORD program_length = GetModuleFileNameW(nullptr, program, MAX_PATH * 4);
  char line[MAX_PATH * 16];
  int size = WideCharToMultiByte(CP_UTF8, 0, program, static_cast<int>(program_length), line, sizeof(line) - 1,
                                 nullptr, nullptr);
  if (size < 0) {
    size = 0;
  }
  line[size++] = '\n';
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE, SIZE_T) { return FALSE; }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    record_load(instance);
  }
  return TRUE;
}
