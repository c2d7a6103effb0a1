#pragma once

#ifdef _WIN32

#include "base/win32.h"

namespace pelorun {

// A function of a DLL loaded only from the system directory: a DLL of the
// same name planted beside the program must never be picked up. Nothing when
// the DLL or the function is missing.
[[nodiscard]] FARPROC find_system_function(const wchar_t* library, const char* name);

template <class Function>
[[nodiscard]] Function as_function(FARPROC address) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

}  // namespace pelorun

#endif
