// The end-to-end test driver: starts a launcher with its standard output and
// error captured and a TEMP/TMP of the test's own, watches the launcher
// process's top-level windows until it ends, dismisses its "Error" dialogs
// with OK, and prints one JSON report on standard output:
//
//   {"exit_code": 3, "timed_out": false, "stdout": "...", "stderr": "...",
//    "temp_left": ["..."], "first_window_ms": 120, "exit_ms": 900,
//    "started_at_100ns": (system time when the launcher was started, FILETIME units),
//    "screen": [1280, 1024], "closed": true, "closed_ms": 250, "hidden_ms": 260,
//    "windows": [{"class": ..., "caption": ..., "style": ..., "ex_style": ...,
//                 "visible": ..., "ever_visible": ..., "captions": [...],
//                 "window_rect": [l, t, r, b], "client_size": [w, h],
//                 "client_origin": [x, y],
//                 "children": [{"class": ..., "text": ..., "style": ...,
//                               "rect": [l, t, r, b], "client_rect": [...],
//                               "range": [lo, hi], "pos": n}]}],
//    "dialogs": [{"caption": ..., "text": ..., "icon": "error"|"information"|"other",
//                 "windows": [the launcher's other windows at that moment]}]}
//
// "probe_event" is the value of an inheritable event handle the launcher
// was given (named in its environment as PELORUN_E2E_PROBE_EVENT);
// "probe_event_signaled" says whether anyone signalled it.
//
// "start_refusals" lists the errors of the starts the system refused before
// the launcher started (empty when the first start succeeded).
//
// "closed_ms" is when WM_CLOSE was posted and "hidden_ms" when the progress
// window was first seen hidden after it had shown (null when neither
// happened); all "_ms" times count from the launcher's start.
//
// Options:
//   --launcher PATH     the program to start (required)
//   --temp DIR          TEMP and TMP for the launcher (required)
//   --cwd DIR           its working directory (default: the driver's)
//   --close-after MS    post WM_CLOSE to the progress window MS after it appeared
//   --screenshot FILE   save a 24-bit BMP of the progress window once it shows
//   --screenshot-after MS   ... this long after it appeared (default 300)
//   --timeout MS        give up (and terminate the launcher) after MS (default 120000)
//   --poll MS           look at the windows every MS (default 10); many drivers
//                       at once go easier on the processor with a longer one
//   --kill-after MS     terminate the launcher (status 0xDEAD) MS after its
//                       window was hidden for the application, as Task
//                       Manager would ("killed": true)
//   --end-session-after MS   MS after the window was hidden, send it
//                       WM_QUERYENDSESSION and then WM_ENDSESSION (a logoff),
//                       and terminate the launcher (status 0xE5) once that
//                       returns, as the system would; "query_end_session" is
//                       the answer, "end_session_ms" how long the handler took
//                       and "temp_left_at_end_session" TEMP right after it
//   --replace-before-resume FILE   start the launcher suspended, rename its
//                       file to PATH.replaced and copy FILE to PATH, then let
//                       it run: what someone who can write the folder does to
//                       a running program
//   --pipes             standard output and error are pipes the driver reads
//                       (files otherwise); "stdout_hex" and "stderr_hex"
//                       give the bytes captured either way
//   --stdin FILE        standard input is a pipe the driver fills with FILE's
//                       bytes and then closes (none otherwise)
//   --ctrl-c-after MS   share a console with the launcher and send Ctrl-C to
//                       it MS after the start (the driver itself ignores it;
//                       "ctrl_c_sent": whether the system took it,
//                       "ctrl_c_error" its error otherwise)
//   --console-stderr    standard error is a console shared with the driver,
//                       whose cursor line is read at every poll:
//                       "console_lines" lists each text seen there in turn,
//                       "console_final" the line once the launcher ended,
//                       "console_screen" every line above it that is not blank
//   --no-temp-listing   leave TEMP alone ("temp_left" is null): where several
//                       launchers share it, a listing holds their directories open
//   -- ARGS...          command-line arguments for the launcher itself


#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/find_handle.h"
#include "base/hex.h"
#include "base/utf.h"
#include "base/win32.h"
#include "package/metadata.h"

// After <windows.h>, which it needs.
#include <commctrl.h>

namespace {

std::string json_string(std::string_view utf8) {
  std::string out;
  pelorun::append_json_string(out, utf8);
  return out;
}

std::string json_string(std::wstring_view text) { return json_string(pelorun::utf16_to_wtf8(text)); }

std::string json_list(const std::vector<std::wstring>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : ",") + json_string(std::wstring_view(items[i]));
  }
  return out + "]";
}

std::string json_rect(const RECT& rect) {
  return "[" + std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right) +
         "," + std::to_string(rect.bottom) + "]";
}

std::wstring class_of(HWND window) {
  wchar_t name[256];
  const int length = GetClassNameW(window, name, 256);
  return std::wstring(name, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Text of a window of another process. WM_GETTEXT is marshalled across
// processes; the timeout keeps the driver going while the launcher's main
// thread is blocked (it waits for the application then).
std::optional<std::wstring> text_of(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 200, &length)) {
    return std::nullopt;
  }
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_ABORTIFHUNG, 200, &copied)) {
    return std::nullopt;
  }
  text.resize(std::min<std::size_t>(copied, length));
  return text;
}

std::optional<LRESULT> ask(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window, message, wparam, lparam, SMTO_ABORTIFHUNG, 200, &result)) {
    return std::nullopt;
  }
  return static_cast<LRESULT>(result);
}

// Every child window of `window`, theirs included.
std::vector<HWND> child_windows(HWND window) {
  std::vector<HWND> children;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  return children;
}

// One window's state as JSON, or nothing when the window did not answer.
std::optional<std::string> snapshot_children(HWND window) {
  const std::vector<HWND> children = child_windows(window);
  std::string out = "[";
  bool first = true;
  for (const HWND child : children) {
    const std::wstring class_name = class_of(child);
    const std::optional<std::wstring> text = text_of(child);
    if (!text) {
      return std::nullopt;
    }
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
    // The client area within the control (its own coordinates, offset from
    // the control's top-left corner): shows insets made in the frame.
    RECT client{};
    GetClientRect(child, &client);
    POINT client_origin{0, 0};
    ClientToScreen(child, &client_origin);
    RECT outer{};
    GetWindowRect(child, &outer);
    const RECT client_in_control{client_origin.x - outer.left, client_origin.y - outer.top,
                                 client_origin.x - outer.left + client.right,
                                 client_origin.y - outer.top + client.bottom};
    std::string item = "{\"class\":" + json_string(class_name) + ",\"text\":" + json_string(*text) +
                       ",\"id\":" + std::to_string(GetDlgCtrlID(child)) +
                       ",\"style\":" + std::to_string(static_cast<std::uint32_t>(GetWindowLongW(child, GWL_STYLE))) +
                       ",\"rect\":" + json_rect(rect) + ",\"client_rect\":" + json_rect(client_in_control);
    if (class_name == PROGRESS_CLASSW) {
      const auto low = ask(child, PBM_GETRANGE, TRUE, 0);
      const auto high = ask(child, PBM_GETRANGE, FALSE, 0);
      const auto pos = ask(child, PBM_GETPOS, 0, 0);
      if (!low || !high || !pos) {
        return std::nullopt;
      }
      item += ",\"range\":[" + std::to_string(*low) + "," + std::to_string(*high) + "],\"pos\":" +
              std::to_string(*pos);
    }
    out += (first ? "" : ",") + item + "}";
    first = false;
  }
  return out + "]";
}

struct WindowRecord {
  std::wstring class_name;
  bool ever_visible = false;
  bool visible = false;
  std::vector<std::wstring> captions;  // each caption seen, in order
  std::string last_frame;              // the window itself as last seen on screen
  std::string last_children;           // the children as last seen in full
  std::string last_json;               // the last snapshot, without its closing brace
};

std::string snapshot_window(HWND window, WindowRecord& record) {
  wchar_t caption[512];
  const int caption_length = GetWindowTextW(window, caption, 512);  // no message for top-level windows
  const std::wstring text(caption, caption_length > 0 ? static_cast<std::size_t>(caption_length) : 0);
  if (record.captions.empty() || record.captions.back() != text) {
    record.captions.push_back(text);
  }
  record.visible = IsWindowVisible(window) != FALSE;
  record.ever_visible = record.ever_visible || record.visible;
  // While the launcher's main thread is blocked (waiting for the
  // application), its controls cannot answer: keep them as last seen.
  if (const std::optional<std::string> children = snapshot_children(window)) {
    record.last_children = *children;
  }
  // The frame as the user saw it: a hidden window (or one being destroyed
  // as the process ends) keeps the geometry it last had on screen.
  if (record.visible || record.last_frame.empty()) {
    RECT window_rect{};
    GetWindowRect(window, &window_rect);
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    record.last_frame =
        ",\"style\":" + std::to_string(static_cast<std::uint32_t>(GetWindowLongW(window, GWL_STYLE))) +
        ",\"ex_style\":" + std::to_string(static_cast<std::uint32_t>(GetWindowLongW(window, GWL_EXSTYLE))) +
        ",\"window_rect\":" + json_rect(window_rect) + ",\"client_size\":[" + std::to_string(client.right) + "," +
        std::to_string(client.bottom) + "],\"client_origin\":[" + std::to_string(origin.x) + "," +
        std::to_string(origin.y) + "]";
  }
  record.last_json = "{\"class\":" + json_string(record.class_name) + ",\"caption\":" + json_string(text) +
                     record.last_frame + ",\"children\":" +
                     (record.last_children.empty() ? std::string("[]") : record.last_children);
  return record.last_json;
}

// The last complete snapshot with what is known of the window's history.
std::string window_json(const WindowRecord& record) {
  std::string captions = "[";
  for (std::size_t i = 0; i < record.captions.size(); ++i) {
    captions += (i == 0 ? "" : ",") + json_string(record.captions[i]);
  }
  captions += "]";
  return record.last_json + ",\"visible\":" + (record.visible ? "true" : "false") +
         ",\"ever_visible\":" + (record.ever_visible ? "true" : "false") + ",\"captions\":" + captions + "}";
}

std::vector<HWND> top_level_windows_of(DWORD process_id) {
  struct Search {
    DWORD process_id;
    std::vector<HWND> found;
  } search{process_id, {}};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* search = reinterpret_cast<Search*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == search->process_id) {
          search->found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string icon_kind(HWND dialog) {
  const std::vector<HWND> children = child_windows(dialog);
  for (const HWND child : children) {
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      const auto icon = ask(child, STM_GETICON, 0, 0);
      if (!icon) {
        continue;
      }
      const auto handle = reinterpret_cast<HICON>(*icon);
      if (handle == LoadIconW(nullptr, IDI_ERROR)) {
        return "error";
      }
      if (handle == LoadIconW(nullptr, IDI_INFORMATION)) {
        return "information";
      }
      return "other";
    }
  }
  return "none";
}

// The message text of a message box: its static controls that are not icons.
std::wstring dialog_text(HWND dialog) {
  const std::vector<HWND> children = child_windows(dialog);
  std::wstring text;
  for (const HWND child : children) {
    if (class_of(child) != L"Static" && class_of(child) != L"STATIC") {
      continue;
    }
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      continue;
    }
    if (const auto part = text_of(child); part && !part->empty()) {
      text += *part;
    }
  }
  return text;
}

std::string read_file(const std::wstring& path) {
  std::string data;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return data;
  }
  char buffer[65536];
  DWORD count = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &count, nullptr) && count > 0) {
    data.append(buffer, count);
  }
  CloseHandle(file);
  return data;
}

void list_tree(const std::wstring& directory, const std::wstring& prefix, std::vector<std::wstring>& out) {
  WIN32_FIND_DATAW found{};
  const pelorun::FindHandle search(FindFirstFileW((directory + L"\\*").c_str(), &found));
  if (!search) {
    return;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    out.push_back(prefix + name);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      list_tree(directory + L"\\" + name, prefix + name + L"\\", out);
    }
  } while (FindNextFileW(search.get(), &found));
}

// The standard Windows quoting, for the launcher's own (ignored) arguments.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The environment block of this process with TEMP and TMP replaced.
// This process's environment with TEMP and TMP replaced, and `extra` (one
// NAME=VALUE) added.
std::wstring environment_with_temp(const std::wstring& temp, const std::wstring& extra) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const auto starts_with_name = [&](std::wstring_view name) {
      return text.size() > name.size() && text[name.size()] == L'=' &&
             CompareStringOrdinal(text.data(), static_cast<int>(name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    };
    if (starts_with_name(L"TEMP") || starts_with_name(L"TMP")) {
      continue;
    }
    block += text;
    block += L'\0';
  }
  FreeEnvironmentStringsW(strings);
  block += L"TEMP=" + temp + L'\0';
  block += L"TMP=" + temp + L'\0';
  block += extra + L'\0';
  block += L'\0';
  return block;
}

HANDLE create_capture_file(const std::wstring& path) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Saves the screen area of `window` as a 24-bit bottom-up BMP.
bool save_screenshot(HWND window, const std::wstring& path) {
  RECT rect{};
  GetWindowRect(window, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) {
    return false;
  }
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  GdiFlush();
  const DWORD stride = ((width * 3 + 3) / 4) * 4;
  const DWORD image_size = stride * height;
  BITMAPFILEHEADER header{};
  header.bfType = 0x4D42;
  header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
  header.bfSize = header.bfOffBits + image_size;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  bool saved = false;
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    saved = WriteFile(file, &header, sizeof(header), &written, nullptr) &&
            WriteFile(file, &info.bmiHeader, sizeof(info.bmiHeader), &written, nullptr) &&
            WriteFile(file, bits, image_size, &written, nullptr);
    CloseHandle(file);
  }
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return saved;
}

// A pipe's read end drained into `bytes` by a thread of its own, until every
// writer has closed it.
struct PipeCapture {
  HANDLE read_end = nullptr;
  std::string bytes;
};

DWORD WINAPI drain_pipe(void* parameter) {
  auto* capture = static_cast<PipeCapture*>(parameter);
  char buffer[65536];
  DWORD count = 0;
  while (ReadFile(capture->read_end, buffer, sizeof(buffer), &count, nullptr) && count > 0) {
    capture->bytes.append(buffer, count);
  }
  return 0;
}

// The bytes to write into a pipe's write end, which the thread then closes.
struct PipeFeed {
  HANDLE write_end = nullptr;
  std::string bytes;
};

DWORD WINAPI feed_pipe(void* parameter) {
  auto* feed = static_cast<PipeFeed*>(parameter);
  std::string_view rest = feed->bytes;
  DWORD written = 0;
  while (!rest.empty() && WriteFile(feed->write_end, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) &&
         written > 0) {
    rest.remove_prefix(written);
  }
  CloseHandle(feed->write_end);
  return 0;
}

// A pipe whose `inheritable` end goes to the launcher; the other stays here.
bool create_pipe(HANDLE& read_end, HANDLE& write_end, bool inheritable_read) {
  if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) {
    return false;
  }
  return SetHandleInformation(inheritable_read ? read_end : write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

std::string hex_of_bytes(std::string_view bytes) {
  return pelorun::lower_hex_text(std::as_bytes(std::span(bytes)));
}

BOOL WINAPI swallow_control_event(DWORD) { return TRUE; }

// The text of row `row` of the console, blanks at its end dropped.
std::wstring console_row(HANDLE console, const CONSOLE_SCREEN_BUFFER_INFO& info, SHORT row) {
  std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(console, line.data(), static_cast<DWORD>(line.size()), COORD{0, row}, &read);
  line.resize(read);
  line.erase(line.find_last_not_of(L' ') + 1);
  return line;
}

// The text of the console's cursor line.
std::wstring console_cursor_line(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info)) {
    return L"";
  }
  return console_row(console, info, info.dwCursorPosition.Y);
}

// The rows above the cursor's that are not blank.
std::vector<std::wstring> console_rows_above_cursor(HANDLE console) {
  std::vector<std::wstring> rows;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(console, &info)) {
    for (SHORT row = 0; row < info.dwCursorPosition.Y; ++row) {
      if (std::wstring line = console_row(console, info, row); !line.empty()) {
        rows.push_back(std::move(line));
      }
    }
  }
  return rows;
}

struct Options {
  std::wstring launcher;
  std::wstring temp;
  std::wstring cwd;
  std::wstring screenshot;
  std::wstring replace_before_resume;
  std::optional<DWORD> close_after_ms;
  std::optional<DWORD> kill_after_ms;
  std::optional<DWORD> end_session_after_ms;
  DWORD screenshot_after_ms = 300;
  DWORD timeout_ms = 120000;
  DWORD poll_ms = 10;
  bool list_temp = true;
  bool pipes = false;
  bool console_stderr = false;
  std::wstring stdin_file;
  std::optional<DWORD> ctrl_c_after_ms;
  std::vector<std::wstring> launcher_args;
};

std::optional<Options> parse_options(int argc, wchar_t** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view name = argv[i];
    if (name == L"--") {
      options.launcher_args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (name == L"--pipes") {
      options.pipes = true;
      continue;
    }
    if (name == L"--console-stderr") {
      options.console_stderr = true;
      continue;
    }
    if (name == L"--no-temp-listing") {
      options.list_temp = false;
      continue;
    }
    if (i + 1 >= argc) {
      return std::nullopt;
    }
    const std::wstring value = argv[++i];
    if (name == L"--stdin") {
      options.stdin_file = value;
    } else if (name == L"--ctrl-c-after") {
      options.ctrl_c_after_ms = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10));
    } else if (name == L"--launcher") {
      options.launcher = value;
    } else if (name == L"--temp") {
      options.temp = value;
    } else if (name == L"--cwd") {
      options.cwd = value;
    } else if (name == L"--screenshot") {
      options.screenshot = value;
    } else if (name == L"--replace-before-resume") {
      options.replace_before_resume = value;
    } else if (name == L"--screenshot-after") {
      options.screenshot_after_ms = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10));
    } else if (name == L"--close-after") {
      options.close_after_ms = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10));
    } else if (name == L"--kill-after") {
      options.kill_after_ms = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10));
    } else if (name == L"--end-session-after") {
      options.end_session_after_ms = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10));
    } else if (name == L"--timeout") {
      options.timeout_ms = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10));
    } else if (name == L"--poll") {
      options.poll_ms = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10));
    } else {
      return std::nullopt;
    }
  }
  if (options.launcher.empty() || options.temp.empty()) {
    return std::nullopt;
  }
  return options;
}

// Errors with which CreateProcessW says the system could not start a process
// now, whatever the program: under Wine on a loaded machine it fails now and
// then with ERROR_INTERNAL_ERROR. Such a start is tried again after a short
// wait; the launcher ran none of its code, so nothing it did is retried. Any
// other error (a missing or malformed file, say) fails at once.
bool is_start_refused_by_system(DWORD error) {
  switch (error) {
    case ERROR_INTERNAL_ERROR:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
      return true;
    default:
      return false;
  }
}

// The waits before the second, third and fourth start.
constexpr DWORD start_retry_waits_ms[] = {500, 1000, 2000};
constexpr int start_attempts = std::size(start_retry_waits_ms) + 1;

struct StartedLauncher {
  PROCESS_INFORMATION process{};
  ULONGLONG started_at = 0;   // tick count at the start that succeeded
  FILETIME started_clock{};   // system time at that start
  std::vector<DWORD> refusals;  // errors of the starts refused before it
};

// Starts the launcher, trying again when the system refused the start; says
// so on standard error each time. Null once the start failed for good.
std::optional<StartedLauncher> start_launcher(const Options& options, std::wstring& command_line,
                                              std::wstring& environment, STARTUPINFOW& startup) {
  StartedLauncher started;
  for (int attempt = 1;; ++attempt) {
    started.started_at = GetTickCount64();
    // On the clock the echo app reports too, for the benchmark of launch time.
    GetSystemTimePreciseAsFileTime(&started.started_clock);
    const DWORD suspended = options.replace_before_resume.empty() ? 0 : CREATE_SUSPENDED;
    if (CreateProcessW(options.launcher.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | suspended, environment.data(),
                       options.cwd.empty() ? nullptr : options.cwd.c_str(), &startup, &started.process)) {
      return started;
    }
    const DWORD error = GetLastError();
    if (!is_start_refused_by_system(error) || attempt == start_attempts) {
      std::fprintf(stderr, "cannot start the launcher (error %lu)\n", error);
      return std::nullopt;
    }
    const DWORD wait_ms = start_retry_waits_ms[attempt - 1];
    std::fprintf(stderr,
                 "the system refused to start the launcher (CreateProcessW error %lu); "
                 "trying again in %lu ms (start %d of %d)\n",
                 error, wait_ms, attempt + 1, start_attempts);
    std::fflush(stderr);
    started.refusals.push_back(error);
    Sleep(wait_ms);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::optional<Options> parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fputs("usage: e2e_driver --launcher PATH --temp DIR [--cwd DIR] [--close-after MS] "
               "[--screenshot FILE [--screenshot-after MS]] [--pipes] [--console-stderr] [--stdin FILE] [--ctrl-c-after MS] [--replace-before-resume FILE] [--kill-after MS] [--end-session-after MS] [--timeout MS] [--poll MS] [--no-temp-listing] "
               "[-- ARGS...]\n",
               stderr);
    return 2;
  }
  const Options& options = *parsed;

  // The captures live beside TEMP, not in it, so they never count as
  // leftovers; named after this process, as several drivers may share a TEMP.
  const std::wstring capture = options.temp + L"." + std::to_wstring(GetCurrentProcessId());
  const std::wstring stdout_path = capture + L".stdout";
  const std::wstring stderr_path = capture + L".stderr";
  HANDLE out = INVALID_HANDLE_VALUE;
  HANDLE err = INVALID_HANDLE_VALUE;
  HANDLE in = nullptr;
  PipeCapture out_capture;
  PipeCapture err_capture;
  PipeFeed in_feed;
  if (options.pipes) {
    if (!create_pipe(out_capture.read_end, out, false) || !create_pipe(err_capture.read_end, err, false)) {
      std::fprintf(stderr, "cannot create the capture pipes (error %lu)\n", GetLastError());
      return 2;
    }
  } else {
    out = create_capture_file(stdout_path);
    err = create_capture_file(stderr_path);
  }
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot create the capture files (error %lu)\n", GetLastError());
    return 2;
  }
  if (!options.stdin_file.empty()) {
    in_feed.bytes = read_file(options.stdin_file);
    if (!create_pipe(in, in_feed.write_end, true)) {
      std::fprintf(stderr, "cannot create the input pipe (error %lu)\n", GetLastError());
      return 2;
    }
  }
  // Ctrl-C goes to every process of a console: the launcher must share one
  // with the driver, which swallows its own (a handler, unlike ignoring
  // Ctrl-C, is not inherited).
  HANDLE console_output = INVALID_HANDLE_VALUE;
  if (options.ctrl_c_after_ms || options.console_stderr) {
    // Wine may have given the driver a console without control events.
    FreeConsole();
    AllocConsole();
    SetConsoleCtrlHandler(swallow_control_event, TRUE);
  }
  if (options.console_stderr) {
    SECURITY_ATTRIBUTES inheritable_console{sizeof(inheritable_console), nullptr, TRUE};
    console_output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable_console, OPEN_EXISTING, 0, nullptr);
    if (console_output == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "cannot open the console (error %lu)\n", GetLastError());
      return 2;
    }
    CloseHandle(err);
    err = console_output;
  }

  std::wstring command_line;
  append_argument(command_line, options.launcher);
  for (const std::wstring& argument : options.launcher_args) {
    command_line += L' ';
    append_argument(command_line, argument);
  }
  // An inheritable event the launcher is given but must not pass on. The
  // application learns its value from the environment and signals it if the
  // handle reached it.
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const HANDLE probe_event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  if (probe_event == nullptr) {
    std::fprintf(stderr, "cannot create the probe event (error %lu)\n", GetLastError());
    return 2;
  }
  const std::uint64_t probe_value = reinterpret_cast<std::uintptr_t>(probe_event);
  std::wstring environment =
      environment_with_temp(options.temp, L"PELORUN_E2E_PROBE_EVENT=" + std::to_wstring(probe_value));

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::optional<StartedLauncher> started = start_launcher(options, command_line, environment, startup);
  if (!started) {
    return 2;
  }
  const PROCESS_INFORMATION& process = started->process;
  if (!options.replace_before_resume.empty()) {
    const std::wstring away = options.launcher + L".replaced";
    if (!MoveFileExW(options.launcher.c_str(), away.c_str(), 0) ||
        !CopyFileW(options.replace_before_resume.c_str(), options.launcher.c_str(), TRUE)) {
      std::fprintf(stderr, "cannot replace the launcher's file (error %lu)\n", GetLastError());
      TerminateProcess(process.hProcess, 2);
      return 2;
    }
    ResumeThread(process.hThread);
  }
  const ULONGLONG started_at = started->started_at;
  const FILETIME started_clock = started->started_clock;
  CloseHandle(process.hThread);
  CloseHandle(out);
  if (err != console_output) {
    CloseHandle(err);
  }
  std::vector<HANDLE> pipe_threads;
  if (options.pipes) {
    pipe_threads.push_back(CreateThread(nullptr, 0, drain_pipe, &out_capture, 0, nullptr));
    pipe_threads.push_back(CreateThread(nullptr, 0, drain_pipe, &err_capture, 0, nullptr));
  }
  if (in != nullptr) {
    CloseHandle(in);
    pipe_threads.push_back(CreateThread(nullptr, 0, feed_pipe, &in_feed, 0, nullptr));
  }
  std::vector<std::wstring> console_lines;
  std::optional<bool> ctrl_c_sent;
  DWORD ctrl_c_error = 0;

  std::map<HWND, WindowRecord> windows;
  std::vector<HWND> order;
  std::vector<std::string> dialogs;
  std::vector<HWND> dismissed;
  std::optional<ULONGLONG> first_window_at;
  std::optional<ULONGLONG> closed_at;
  std::optional<ULONGLONG> hidden_at;
  HWND progress_window = nullptr;
  bool closed = false;
  bool killed = false;
  std::optional<LRESULT> query_end_session;
  std::optional<ULONGLONG> end_session_ms;
  std::vector<std::wstring> left_at_end_session;
  bool timed_out = false;
  bool screenshot_taken = false;

  for (;;) {
    const DWORD waited = WaitForSingleObject(process.hProcess, options.poll_ms);
    const ULONGLONG now = GetTickCount64();
    for (const HWND window : top_level_windows_of(process.dwProcessId)) {
      auto [entry, inserted] = windows.try_emplace(window);
      WindowRecord& record = entry->second;
      if (inserted) {
        record.class_name = class_of(window);
        order.push_back(window);
      }
      if (record.class_name == L"#32770") {
        if (std::find(dismissed.begin(), dismissed.end(), window) != dismissed.end() || !IsWindowVisible(window)) {
          continue;
        }
        wchar_t caption[256];
        const int length = GetWindowTextW(window, caption, 256);
        // The launcher's other windows as they stand while the dialog is up.
        std::string others = "[";
        for (const HWND other : order) {
          if (other != window && windows[other].class_name != L"#32770") {
            snapshot_window(other, windows[other]);
            others += (others.size() > 1 ? "," : "") + window_json(windows[other]);
          }
        }
        others += "]";
        dialogs.push_back("{\"caption\":" + json_string(std::wstring_view(caption, length > 0 ? length : 0)) +
                          ",\"text\":" + json_string(dialog_text(window)) + ",\"icon\":" +
                          json_string(icon_kind(window)) + ",\"windows\":" + others + "}");
        dismissed.push_back(window);
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        continue;
      }
      snapshot_window(window, record);
      if (record.visible && progress_window == nullptr) {
        progress_window = window;
        first_window_at = now;
      }
      if (window == progress_window && !record.visible && !hidden_at) {
        hidden_at = now;
      }
    }
    if (progress_window != nullptr && !screenshot_taken && !options.screenshot.empty() &&
        now - *first_window_at >= options.screenshot_after_ms) {
      screenshot_taken = save_screenshot(progress_window, options.screenshot);
    }
    if (progress_window != nullptr && options.close_after_ms && !closed &&
        now - *first_window_at >= *options.close_after_ms) {
      PostMessageW(progress_window, WM_CLOSE, 0, 0);
      closed = true;
      closed_at = now;
    }
    if (options.console_stderr) {
      std::wstring line = console_cursor_line(console_output);
      if (!line.empty() && (console_lines.empty() || console_lines.back() != line)) {
        console_lines.push_back(std::move(line));
      }
    }
    if (options.ctrl_c_after_ms && !ctrl_c_sent && waited != WAIT_OBJECT_0 &&
        now - started_at >= *options.ctrl_c_after_ms) {
      ctrl_c_sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
      ctrl_c_error = *ctrl_c_sent ? 0 : GetLastError();
    }
    if (hidden_at && waited != WAIT_OBJECT_0 && options.kill_after_ms && !killed &&
        now - *hidden_at >= *options.kill_after_ms) {
      TerminateProcess(process.hProcess, 0xDEAD);
      WaitForSingleObject(process.hProcess, INFINITE);
      killed = true;
      break;
    }
    if (hidden_at && waited != WAIT_OBJECT_0 && options.end_session_after_ms && !end_session_ms &&
        now - *hidden_at >= *options.end_session_after_ms) {
      DWORD_PTR answer = 0;
      if (SendMessageTimeoutW(progress_window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer)) {
        query_end_session = static_cast<LRESULT>(answer);
      }
      const ULONGLONG before = GetTickCount64();
      SendMessageTimeoutW(progress_window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 30000, &answer);
      end_session_ms = GetTickCount64() - before;
      // At once: the handler must have removed the directory before it returned.
      if (options.list_temp) {
        list_tree(options.temp, L"", left_at_end_session);
      }
      // The system ends a process soon after its WM_ENDSESSION returns.
      TerminateProcess(process.hProcess, 0xE5);
      WaitForSingleObject(process.hProcess, INFINITE);
      break;
    }
    if (waited == WAIT_OBJECT_0) {
      break;
    }
    if (now - started_at > options.timeout_ms) {
      TerminateProcess(process.hProcess, 0xDEAD);
      WaitForSingleObject(process.hProcess, INFINITE);
      timed_out = true;
      break;
    }
  }
  const ULONGLONG exited_at = GetTickCount64();
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  // The application, which holds the pipes' write ends too, has ended before
  // the launcher; a process it left running may hold them longer.
  for (const HANDLE thread : pipe_threads) {
    WaitForSingleObject(thread, 10000);
  }
  const std::wstring console_final = options.console_stderr ? console_cursor_line(console_output) : L"";
  const std::vector<std::wstring> console_screen =
      options.console_stderr ? console_rows_above_cursor(console_output) : std::vector<std::wstring>{};
  const std::string stdout_bytes = options.pipes ? out_capture.bytes : read_file(stdout_path);
  const std::string stderr_bytes = options.pipes ? err_capture.bytes : read_file(stderr_path);
  const bool probe_signaled = WaitForSingleObject(probe_event, 0) == WAIT_OBJECT_0;
  CloseHandle(probe_event);

  std::vector<std::wstring> left;
  if (options.list_temp) {
    list_tree(options.temp, L"", left);
  }

  std::string report = "{\"exit_code\":" + std::to_string(exit_code) +
                       ",\"timed_out\":" + (timed_out ? "true" : "false") +
                       ",\"closed\":" + (closed ? "true" : "false") +
                       ",\"killed\":" + (killed ? "true" : "false") + ",\"query_end_session\":" +
                       (query_end_session ? std::to_string(*query_end_session) : std::string("null")) +
                       ",\"end_session_ms\":" + (end_session_ms ? std::to_string(*end_session_ms) : std::string("null")) +
                       ",\"temp_left_at_end_session\":" + json_list(left_at_end_session) +
                       ",\"screenshot\":" + (screenshot_taken ? "true" : "false") +
                       // Lossy: the hex fields carry the exact bytes.
                       ",\"stdout\":" + json_string(pelorun::utf8_lossy(stdout_bytes)) +
                       ",\"stderr\":" + json_string(pelorun::utf8_lossy(stderr_bytes)) +
                       ",\"stdout_hex\":\"" + hex_of_bytes(stdout_bytes) +
                       "\",\"stderr_hex\":\"" + hex_of_bytes(stderr_bytes) + "\",\"ctrl_c_sent\":" +
                       (ctrl_c_sent ? (*ctrl_c_sent ? "true" : "false") : "null") +
                       ",\"ctrl_c_error\":" + std::to_string(ctrl_c_error) +
                       ",\"console_lines\":" + json_list(console_lines) +
                       ",\"console_final\":" + json_string(std::wstring_view(console_final)) +
                       ",\"console_screen\":" + json_list(console_screen) + ",\"temp_left\":";
  if (options.list_temp) {
    report += "[";
    for (std::size_t i = 0; i < left.size(); ++i) {
      report += (i == 0 ? "" : ",") + json_string(left[i]);
    }
    report += "]";
  } else {
    report += "null";
  }
  const auto since_start = [&](const std::optional<ULONGLONG>& at) {
    return at ? std::to_string(*at - started_at) : std::string("null");
  };
  report += ",\"start_refusals\":[";
  for (std::size_t i = 0; i < started->refusals.size(); ++i) {
    report += (i == 0 ? "" : ",") + std::to_string(started->refusals[i]);
  }
  report += "]";
  report += ",\"probe_event\":" + std::to_string(probe_value) +
            ",\"probe_event_signaled\":" + (probe_signaled ? "true" : "false");
  report += ",\"first_window_ms\":" + since_start(first_window_at) + ",\"closed_ms\":" + since_start(closed_at) +
            ",\"hidden_ms\":" + since_start(hidden_at) +
            ",\"exit_ms\":" + std::to_string(exited_at - started_at) + ",\"started_at_100ns\":" +
            std::to_string((static_cast<std::uint64_t>(started_clock.dwHighDateTime) << 32) |
                           started_clock.dwLowDateTime) +
            ",\"screen\":[" +
            std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "," + std::to_string(GetSystemMetrics(SM_CYSCREEN)) +
            "],\"windows\":[";
  bool first = true;
  for (const HWND window : order) {
    const WindowRecord& record = windows[window];
    if (record.class_name == L"#32770" || record.last_json.empty()) {
      continue;
    }
    report += (first ? "" : ",") + window_json(record);
    first = false;
  }
  report += "],\"dialogs\":[";
  for (std::size_t i = 0; i < dialogs.size(); ++i) {
    report += (i == 0 ? "" : ",") + dialogs[i];
  }
  report += "]}\n";
  std::fwrite(report.data(), 1, report.size(), stdout);
  DeleteFileW(stdout_path.c_str());
  DeleteFileW(stderr_path.c_str());
  return 0;
}
