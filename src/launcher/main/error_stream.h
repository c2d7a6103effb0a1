#pragma once

#include <string_view>

namespace pelorun {

// Writes `text` and a line feed to the standard error stream. A windowed
// process usually has none; the text then goes nowhere.
void write_error_line(std::string_view text);

// Writes `text` as it is (several lines at once, say).
void write_error_text(std::string_view text);

}  // namespace pelorun
