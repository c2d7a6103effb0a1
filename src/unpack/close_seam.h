#pragma once

#include <string_view>

#include "base/error.h"

namespace pelorun {

// A link seam: what a closing thread does just before it closes the file
// written at `path`; a failure stands for the close's own. The library's
// definition (close_seam.cpp, alone in its file) does nothing, and the
// shipped programs link it. The tests and the bench link a definition of
// their own ahead of the library (tests/support/close_delay.cpp), which
// waits a set time, as a real-time scanner does on Windows, or fails chosen
// files, so the linker never takes the library's.
[[nodiscard]] Status before_closing_file(std::string_view path);

}  // namespace pelorun
