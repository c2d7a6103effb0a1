#include "launcher/ui/gui_startup.h"

#include <commctrl.h>
#include <objbase.h>

#include "base/os_error.h"

namespace pelorun {

namespace {

constexpr wchar_t class_name[] = L"PelorunProgressWindow";

HFONT the_default_font = nullptr;

// The common-control classes the progress window is built from: its label
// (a standard class) and its bar.
constexpr DWORD progress_window_control_classes = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
// Classes no window of the launcher uses, registered at start all the same:
// the set registered at start is part of the launcher's start-up behaviour,
// and narrowing it would be a change of that behaviour, not a tidy-up.
constexpr DWORD unused_start_up_control_classes =
    ICC_DATE_CLASSES | ICC_TAB_CLASSES | ICC_BAR_CLASSES | ICC_TREEVIEW_CLASSES | ICC_LISTVIEW_CLASSES;
constexpr DWORD start_up_control_classes = progress_window_control_classes | unused_start_up_control_classes;

// Activates, for the rest of the process, a context made from the manifest
// resource of the executable itself (which asks for Common Controls 6): the
// styles then also hold where the system has not applied that manifest at
// start. Nothing is written to disk, so nobody else can swap the manifest
// between writing and reading. Best effort: the loader normally applied the
// same manifest already, so a failure here costs nothing the user would see.
void activate_visual_styles() {
  ACTCTXW request{};
  request.cbSize = sizeof(request);
  request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.hModule = GetModuleHandleW(nullptr);
  request.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
  HANDLE context = CreateActCtxW(&request);
  if (context != INVALID_HANDLE_VALUE) {
    ULONG_PTR cookie = 0;
    // The context stays active, and so referenced, until the process ends.
    ActivateActCtx(context, &cookie);
  }
}

Status register_window_class() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  // The window's own handlers (closing among them) are attached when it is built.
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_MENU + 1));
  window_class.lpszClassName = class_name;
  if (RegisterClassExW(&window_class) == 0) {
    const DWORD code = GetLastError();
    if (code != ERROR_CLASS_ALREADY_EXISTS) {
      return fail(ErrorKind::other, "Failed to register the window class: " + os_error(code).text());
    }
  }
  return {};
}

Status initialize_parts() {
  activate_visual_styles();

  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof(controls);
  controls.dwICC = start_up_control_classes;
  if (!InitCommonControlsEx(&controls)) {
    return fail(ErrorKind::other, "InitCommonControlsEx failed");
  }

  const HRESULT com = CoInitialize(nullptr);
  if (com != S_OK && com != S_FALSE) {
    return fail(ErrorKind::other, "CoInitialize failed");
  }

  return register_window_class();
}

}  // namespace

Status initialize_gui_toolkit() {
  if (Status initialized = initialize_parts(); !initialized) {
    return fail(ErrorKind::other, "Failed to initialize the window toolkit: " + initialized.error().text());
  }
  return {};
}

Status create_default_ui_font() {
  HFONT font = CreateFontW(0, 0, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, VARIABLE_PITCH, L"Segoe UI");
  if (font == nullptr) {
    return fail(ErrorKind::other, "Failed to set default font: CreateFontW failed");
  }
  the_default_font = font;
  return {};
}

HFONT default_ui_font() { return the_default_font; }

const wchar_t* progress_window_class_name() { return class_name; }

}  // namespace pelorun
