#include "launcher/main/message_dialog.h"

#include <string>

#include "base/utf.h"
#include "base/win32.h"

namespace pelorun {

namespace {

DialogChoice show_dialog(std::string_view title, std::string_view text, UINT icon) {
  // Dialog texts come from anywhere (paths, archive names): they are shown
  // with invalid sequences replaced rather than not at all. A NUL ends them.
  const std::wstring wide_title = widen_lossy(title);
  const std::wstring wide_text = widen_lossy(text);
  // No owner, even while the progress window is up: the user can still
  // close that window while a dialog from the worker is open.
  if (MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | icon) == 0) {
    return DialogChoice::cancel;
  }
  return DialogChoice::ok;
}

}  // namespace

DialogChoice show_error_dialog(std::string_view title, std::string_view text) {
  return show_dialog(title, text, MB_ICONERROR);
}

DialogChoice show_info_dialog(std::string_view title, std::string_view text) {
  return show_dialog(title, text, MB_ICONINFORMATION);
}

}  // namespace pelorun
