// The control of the DLL-planting test: loads bcryptprimitives.dll the
// unsafe way, by bare name with the default search order, which looks in the
// program's own folder first. Put beside a planted copy, it shows whether
// the system would load that copy at all. Prints the path of the module it
// got ("none" when the load failed) and ends with 0 if it got one.

#include <cstdio>

#include "base/win32.h"

int wmain() {
  const HMODULE module = LoadLibraryW(L"bcryptprimitives.dll");
  if (module == nullptr) {
    std::printf("none (error %lu)\n", GetLastError());
    return 1;
  }
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH * 4);
  std::printf("%ls\n", length > 0 ? path : L"?");
  return 0;
}
