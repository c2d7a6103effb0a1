#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorun {

// The system's own message for an error code, without a trailing line break.
// Windows writes some with inserts ("Bad EXE format for %1."): they are
// filled with `insert`, the name of the file the failed call was about, or
// read "the file" where the caller has none to give.
[[nodiscard]] std::string system_message(std::uint32_t code, std::string_view insert = {});

// "{system message} (os error {code})", with the kind that the code stands for.
[[nodiscard]] Error os_error(std::uint32_t code, std::string_view insert = {});

// The error of the last failed system call on this thread (errno or
// GetLastError). Read it on the line right after the call that failed.
[[nodiscard]] Error last_os_error(std::string_view insert = {});

// A message's inserts (%1 to %99, each perhaps with a "!format!" after it)
// replaced with `insert`, or with "the file" ("The file" first) when it is
// empty.
[[nodiscard]] std::string fill_message_inserts(std::string_view message, std::string_view insert);

// The code a system reports for a seek before the start of a file.
[[nodiscard]] std::uint32_t negative_seek_code();

}  // namespace pelorun
