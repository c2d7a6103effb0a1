#pragma once

#include "base/error.h"
#include "base/win32.h"

namespace pelorun {

// The start-up actions that must precede every window. Each fails with the
// message the start-up guard reports after "Failed to initialize: ".

// Visual styles of Common Controls 6, the common control classes, COM on the
// calling thread (the window's icon is decoded through WIC) and the private
// window class.
[[nodiscard]] Status initialize_gui_toolkit();

// Creates the process-wide default font (Segoe UI at the mapper's default
// height) for the controls created afterwards.
[[nodiscard]] Status create_default_ui_font();

// The font made by create_default_ui_font(); NULL before it.
[[nodiscard]] HFONT default_ui_font();

// The name of the private window class registered by initialize_gui_toolkit().
[[nodiscard]] const wchar_t* progress_window_class_name();

}  // namespace pelorun
