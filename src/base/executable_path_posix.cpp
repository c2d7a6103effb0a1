/*
 * Asks the kernel where the /proc/self/exe link points, which is this program's file.
 */
#include <unistd.h>

#include <climits>

#include "base/executable_path.h"
#include "base/os_error.h"

namespace pelorun {

Result<std::string> running_executable_path() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) {
    return fail(last_os_error());
  }
  // readlink writes no terminator; its count alone marks the end.
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

}  // namespace pelorun
