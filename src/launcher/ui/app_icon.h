#pragma once

#include <cstddef>
#include <span>

#include "base/win32.h"

namespace pelorun {

// The ICO file that is also the executable's icon group 1, byte for byte
// (generated at build time from res/pelorun.ico).
[[nodiscard]] std::span<const std::byte> application_icon_file();

struct SmallIcon {
  HICON handle = nullptr;
  bool owned = false;  // false for the system's shared stock icon
};

// The window's small icon: the ICO's first image (16 x 16) decoded with the
// Windows Imaging Component, or the system's error icon if that fails. Needs
// COM on the calling thread.
[[nodiscard]] SmallIcon load_small_application_icon();

}  // namespace pelorun
