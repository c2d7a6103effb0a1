#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace pelorun {

namespace {

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::permission_denied;
    case EEXIST:
      return ErrorKind::already_exists;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::storage_full;
    case ENOMEM:
      return ErrorKind::out_of_memory;
    case EINTR:
      return ErrorKind::interrupted;
    case EINVAL:
      return ErrorKind::invalid_input;
    default:
      return ErrorKind::other;
  }
}

}  // namespace

// POSIX messages have no inserts.
std::string system_message(std::uint32_t code, std::string_view) {
  // strerror_r (GNU or XSI) differs between C libraries; strerror is enough
  // here because every caller formats the text at once.
  return std::strerror(static_cast<int>(code));
}

Error os_error(std::uint32_t code, std::string_view) {
  return Error::from_os(kind_of_errno(static_cast<int>(code)), code,
                        system_message(code) + " (os error " + std::to_string(code) + ")");
}

Error last_os_error(std::string_view) { return os_error(static_cast<std::uint32_t>(errno)); }

std::uint32_t negative_seek_code() { return EINVAL; }

}  // namespace pelorun
