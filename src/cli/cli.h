#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/console.h"

namespace pelorun {

// Runs one `pelorun` command line (the arguments after the program's name)
// and returns the exit status: 0 on success, 1 when the command failed, 2
// when the command line itself was wrong.
[[nodiscard]] int run_pelorun(const std::vector<std::string>& args, Console& console);

// SOURCE_DATE_EPOCH's value: unset or empty means none; anything but a whole
// number of seconds is refused.
[[nodiscard]] Result<std::optional<std::int64_t>> parse_source_date_epoch(const char* value);

}  // namespace pelorun
