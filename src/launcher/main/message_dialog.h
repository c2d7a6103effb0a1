#pragma once

#include <string_view>

namespace pelorun {

// The button that closed a dialog. Every dialog has one OK button, so a shown
// dialog returns ok however it was dismissed; cancel means it could not be
// shown at all.
enum class DialogChoice { ok, cancel };

// Modal message boxes with no owner window, callable from any thread. Both
// block the calling thread until the user dismisses the dialog.
DialogChoice show_error_dialog(std::string_view title, std::string_view text);
DialogChoice show_info_dialog(std::string_view title, std::string_view text);

}  // namespace pelorun
