/*
 * Looks up a function in a DLL; the module is not freed here, so the address stays usable.
 */
#include "base/system_library.h"

#include "base/win32.h"

namespace pelorun {

void* find_system_function(const wchar_t* library, const char* name) {
  const HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace pelorun
