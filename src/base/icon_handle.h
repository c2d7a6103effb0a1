#pragma once

#include "base/unique_handle.h"

// HICON without <windows.h>: the type <windows.h> declares for it.
struct HICON__;

namespace pelorun {

// An icon this program made (CreateIconIndirect and the like), destroyed with
// DestroyIcon. A shared icon (LoadImageW with LR_SHARED) belongs to the
// system and is never put in one.
struct IconHandleTraits {
  using Raw = HICON__*;
  static Raw invalid() noexcept { return nullptr; }
  static void close(Raw icon) noexcept;
};
using IconHandle = UniqueHandle<IconHandleTraits>;

}  // namespace pelorun
