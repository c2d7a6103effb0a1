/*
 * Asks the system whether two names match ignoring case; a failed call counts as different.
 */
#include "base/windows_path.h"

#include "base/win32.h"

namespace pelorun {

bool same_windows_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace pelorun
