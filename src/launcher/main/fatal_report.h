#pragma once

#include <string_view>

namespace pelorun {

// The environment variable that switches stack backtraces in fatal reports on
// ("1"). The launcher sets it first thing, and the application inherits it.
inline constexpr wchar_t backtrace_variable[] = L"PELORUN_BACKTRACE";

// Writes a fatal-error report to the standard error stream: the message, and
// a stack backtrace when the backtrace variable is "1" (otherwise a note on
// how to get one).
void report_fatal_error(std::string_view message);

// Reports `message` as fatal and ends the process with status 101, without a
// dialog.
[[noreturn]] void stop_fatally(std::string_view message);

}  // namespace pelorun
