#include "launcher/ui/gui_startup.h"

#include <commctrl.h>
#include <objbase.h>

#include <string>
#include <string_view>

#include "base/file.h"
#include "base/os_error.h"

namespace pelorun {

namespace {

constexpr wchar_t class_name[] = L"PelorunProgressWindow";

HFONT the_default_font = nullptr;

// A dependency on Common Controls 6, the same as in the executable's own
// manifest: it also holds when the system has not applied that manifest.
constexpr std::string_view visual_styles_manifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
    "<dependency><dependentAssembly><assemblyIdentity type=\"win32\" "
    "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
    "processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>"
    "</dependentAssembly></dependency>\r\n"
    "</assembly>\r\n";

// Writes the manifest to a fresh temporary file, activates a context made
// from it for the rest of the process and deletes the file. Best effort: the
// executable's own manifest already asks for the same styles, so a failure
// here (a temporary path that cannot be written, say) costs nothing that the
// user would notice, and the extraction reports an unusable temporary path
// itself with a clearer message.
void activate_visual_styles() {
  wchar_t directory[MAX_PATH + 1];
  if (GetTempPathW(static_cast<DWORD>(std::size(directory)), directory) == 0) {
    return;
  }
  wchar_t path[MAX_PATH + 1];
  if (GetTempFileNameW(directory, L"pel", 0, path) == 0) {
    return;
  }
  {
    FileHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), visual_styles_manifest.data(),
                            static_cast<DWORD>(visual_styles_manifest.size()), &written, nullptr)) {
      DeleteFileW(path);
      return;
    }
  }
  ACTCTXW request{};
  request.cbSize = sizeof(request);
  request.lpSource = path;
  HANDLE context = CreateActCtxW(&request);
  if (context != INVALID_HANDLE_VALUE) {
    ULONG_PTR cookie = 0;
    // The context stays active, and so referenced, until the process ends.
    ActivateActCtx(context, &cookie);
  }
  DeleteFileW(path);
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
  controls.dwICC = ICC_STANDARD_CLASSES | ICC_DATE_CLASSES | ICC_PROGRESS_CLASS | ICC_TAB_CLASSES |
                   ICC_BAR_CLASSES | ICC_TREEVIEW_CLASSES | ICC_LISTVIEW_CLASSES;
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
