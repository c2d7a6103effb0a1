#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace pelorun {

// The system's own message for an error code, without a trailing line break.
[[nodiscard]] std::string system_message(std::uint32_t code);

// "{system message} (os error {code})", with the kind that the code stands for.
[[nodiscard]] Error os_error(std::uint32_t code);

// The error of the last failed system call on this thread (errno or
// GetLastError). Read it on the line right after the call that failed.
[[nodiscard]] Error last_os_error();

// The code a system reports for a seek before the start of a file.
[[nodiscard]] std::uint32_t negative_seek_code();

}  // namespace pelorun
