#pragma once

#ifdef _WIN32

namespace pelorun {

// The address of `name` in the DLL `library` loaded from the system
// directory only, so that a DLL of the same name planted beside the program
// is never picked up; nullptr when either is missing.
[[nodiscard]] void* find_system_function(const wchar_t* library, const char* name);

}  // namespace pelorun

#endif
