#pragma once

// Memory that a Win32 call allocated for its caller, who frees it with
// LocalFree (CommandLineToArgvW, the security-descriptor conversions).

#include "base/win32.h"

namespace pelorun {

// The deleter of a std::unique_ptr that owns such memory.
struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { LocalFree(memory); }
};

}  // namespace pelorun
