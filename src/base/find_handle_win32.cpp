/*
 * Closes directory listings with FindClose, because CloseHandle does not accept search handles.
 */
#include "base/find_handle.h"

#include "base/win32.h"

namespace pelorun {

void FindHandleTraits::close(Raw handle) noexcept { FindClose(handle); }

}  // namespace pelorun
