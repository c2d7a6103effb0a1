/*
 * Keeps the DestroyIcon call here, so the header needs no <windows.h>.
 */
#include "base/icon_handle.h"

#include "base/win32.h"

namespace pelorun {

void IconHandleTraits::close(Raw icon) noexcept { DestroyIcon(icon); }

}  // namespace pelorun
