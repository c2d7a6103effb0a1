#pragma once

#include <string_view>

namespace pelorun {

// Whether the glob `pattern` matches all of `text`: '*' matches any run of
// characters ('/' too, as in tar), '?' any one character, "[...]" one of a
// set (ranges, and '!' or '^' first for "none of"); '\' takes the next
// character as it is.
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace pelorun
