#pragma once

#include <cstddef>
#include <span>

#include "base/icon_handle.h"
#include "base/win32.h"

namespace pelorun {

// The ICO file that is also the launcher's icon group 1, byte for byte
// (generated at build time from res/pelorun.ico).
[[nodiscard]] std::span<const std::byte> application_icon_file();

// The resource id of the executable's icon group (res/pelorun.rc), which
// `pelorun pack --icon` replaces.
inline constexpr int application_icon_group = 1;

// The window's small icon: the 16 x 16 image of the executable's icon group;
// failing that, the ICO's first image (16 x 16) decoded with the Windows
// Imaging Component; empty if that fails too. Needs COM on the calling
// thread.
[[nodiscard]] IconHandle load_small_application_icon();

// The system's error icon, which stands in when the application's icon cannot
// be made. It is shared: the system owns it, so it is never destroyed.
[[nodiscard]] HICON shared_error_icon();

}  // namespace pelorun
