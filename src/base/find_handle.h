#pragma once

#include <cstdint>

#include "base/unique_handle.h"

namespace pelorun {

// A directory listing of FindFirstFileExW, closed with FindClose. The raw type
// is HANDLE without <windows.h>; a failed FindFirstFileExW gives
// INVALID_HANDLE_VALUE, not NULL.
struct FindHandleTraits {
  using Raw = void*;
  static Raw invalid() noexcept { return reinterpret_cast<Raw>(static_cast<std::intptr_t>(-1)); }
  static void close(Raw handle) noexcept;
};
using FindHandle = UniqueHandle<FindHandleTraits>;

}  // namespace pelorun
