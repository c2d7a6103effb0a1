/*
 * Builds the progress window and runs it on the main thread. The record takes the extraction's
 * shared cells first, then gets its window, label and bar, and last the handlers that react to
 * notices and to closing. Another thread sends a notice without data; the handler reads the cells
 * and either moves the bar or, once `finished` is set, queues the quit message that ends
 * run_message_loop(). Closing sets `cancel_requested` and ends the loop the same way. The window
 * class, COM and the default font come from gui_startup, whose actions must have run before the
 * build.
 */
#include "launcher/ui/progress_window.h"

#include <commctrl.h>

#include <string_view>

#include "base/os_error.h"
#include "base/utf.h"
#include "launcher/ui/app_icon.h"
#include "launcher/ui/gui_startup.h"
#include "launcher/ui/progress_position.h"

namespace pelorun {

namespace {

// Without a sizing frame or a maximise box the user cannot resize the window, so the controls need
// no layout code beyond their fixed positions.
constexpr DWORD window_style = WS_VISIBLE | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;  // 0x12C80000
constexpr DWORD label_style = WS_CHILD | WS_VISIBLE | SS_NOTIFY | SS_NOPREFIX;       // 0x50000180
constexpr DWORD bar_style = WS_CHILD | WS_VISIBLE;                                   // 0x50000000
constexpr int client_width = 300;
constexpr int client_height = 100;

// Windows knows a subclass by its procedure and identifier together, so each removal must name the
// same pair as the call that attached it.
constexpr UINT_PTR handlers_subclass_id = 1;
constexpr UINT_PTR label_subclass_id = 2;

// Identifiers of progress message sources, process-wide, starting at 1.
std::atomic<std::uint32_t> next_source_identifier{1};

Error build_error(std::string_view message) {
  // Called on the line right after the failed call: the system error is still current.
  const Error cause = last_os_error();
  return Error(ErrorKind::other, "control creation error: " + std::string(message) + ": " + cause.text());
}

// Queues WM_QUIT as an ordinary message for the calling thread, so it must run on the window's
// thread, as the handlers do. Being ordinary messages, several can pile up, which is why
// discard_quit_messages() removes them in a loop.
void post_quit() { PostMessageW(nullptr, WM_QUIT, 0, 0); }

// Looks at `finished` before the count, so the last notice ends the loop and does not move the bar
// any more.
void handle_progress_notice(ProgressWindow& record) {
  if (record.finished->load(std::memory_order_acquire)) {
    post_quit();
    return;
  }
  // Relaxed order is enough: the number is only drawn, and nothing else is read on the strength of
  // it.
  const std::uint64_t done = record.bytes_done->load(std::memory_order_relaxed);
  // With a total of 0 there is no position, and the bar keeps the one it has.
  if (const std::optional<std::uint32_t> position = progress_position(done, record.total_bytes)) {
    SendMessageW(record.progress_bar, PBM_SETPOS, *position, 0);
  }
}

// Attached to the window; holds the record weakly.
LRESULT CALLBACK handlers_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                    DWORD_PTR reference) {
  // The heap-allocated weak pointer from attach_handlers(); the subclass owns it until
  // WM_NCDESTROY.
  auto* weak = reinterpret_cast<std::weak_ptr<ProgressWindow>*>(reference);
  switch (message) {
    // The last message a window receives. The subclass goes before the pointer is deleted, so no
    // later call can reach it, and the message still travels on to the default handling below.
    case WM_NCDESTROY:
      RemoveWindowSubclass(window, handlers_procedure, handlers_subclass_id);
      delete weak;
      break;
    case WM_CLOSE: {
      const std::shared_ptr<ProgressWindow> record = weak->lock();
      // Outside the message loop a close request only hides the window: it neither cancels nor
      // leaves a quit message behind.
      if (record && record->loop_running) {
        record->cancel_requested->store(true, std::memory_order_release);
        post_quit();
      }
      // Closing only hides: the window lives until the process ends.
      ShowWindow(window, SW_HIDE);
      // Returning here keeps the message from DefWindowProcW, which would destroy the window.
      return 0;
    }
    case WM_PROGRESS_NOTICE: {
      const std::shared_ptr<ProgressWindow> record = weak->lock();
      // A number above WM_USER is not reserved for this program alone, so a notice counts only if
      // both its identifier and its window match the record's own source.
      if (record && record->loop_running && wparam == record->progress_source.identifier &&
          reinterpret_cast<HWND>(lparam) == record->progress_source.window) {
        handle_progress_notice(*record);
      }
      break;
    }
    default:
      break;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

// Gives the window a weak pointer, not a shared one, so that the window does not keep its own
// record alive. The subclass takes over the allocation only when SetWindowSubclass succeeds; on
// failure it is deleted here.
Status attach_handlers(const std::shared_ptr<ProgressWindow>& record) {
  auto* weak = new std::weak_ptr<ProgressWindow>(record);
  if (!SetWindowSubclass(record->window, handlers_procedure, handlers_subclass_id,
                         reinterpret_cast<DWORD_PTR>(weak))) {
    delete weak;
    return fail(ErrorKind::other, "control creation error: Failed to attach the event handlers");
  }
  return {};
}

// The label's text sits at the top of a STATIC control. To centre one line
// vertically in the 25-pixel box, the control's client area is inset at top
// and bottom by ((height - line height) / 2) - 1, and the strips are painted
// with the window's background brush.
int label_inset(HWND label) {
  RECT box{};
  GetWindowRect(label, &box);
  const HDC dc = GetDC(label);
  if (dc == nullptr) {
    return 0;
  }
  // NULL means the control uses the system font. The device context then keeps its default font,
  // and that one is measured.
  const auto font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
  const HGDIOBJ previous = font != nullptr ? SelectObject(dc, font) : nullptr;
  TEXTMETRICW metrics{};
  const bool measured = GetTextMetricsW(dc, &metrics) != 0;
  // The earlier font goes back in before the device context is released, so the label's font is
  // not left selected in it.
  if (previous != nullptr) {
    SelectObject(dc, previous);
  }
  ReleaseDC(label, dc);
  if (!measured) {
    return 0;
  }
  // With a 16-pixel line in the 25-pixel box, 9 / 2 is 4 in whole numbers, and less 1 the inset is
  // 3. A 24-pixel line gives 0 - 1 = -1, which becomes 0.
  const int inset = ((box.bottom - box.top) - metrics.tmHeight) / 2 - 1;
  // A line taller than the box gets no inset rather than a negative one.
  return inset > 0 ? inset : 0;
}

// Makes the inset real in two halves that must agree: WM_NCCALCSIZE takes the strips out of the
// client area, and WM_NCPAINT fills them. Both ask label_inset() afresh, so a changed font is
// followed once the frame is measured again.
LRESULT CALLBACK label_procedure(HWND label, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                 DWORD_PTR) {
  switch (message) {
    case WM_NCCALCSIZE:
      // Only with a true wParam does lParam point to NCCALCSIZE_PARAMS; otherwise it is a single
      // RECT and is left to the default.
      if (wparam != FALSE) {
        // The default handling goes first because it turns rgrc[0] into the client rectangle,
        // which is then shrunk. An inset of 3 leaves 19 of the 25 pixels.
        const LRESULT result = DefSubclassProc(label, message, wparam, lparam);
        const int inset = label_inset(label);
        auto* sizes = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
        sizes->rgrc[0].top += inset;
        sizes->rgrc[0].bottom -= inset;
        return result;
      }
      break;
    case WM_NCPAINT: {
      const int inset = label_inset(label);
      RECT box{};
      GetWindowRect(label, &box);
      const int width = box.right - box.left;
      const int height = box.bottom - box.top;
      // A window device context starts at the control's outer corner, so the strips are given from
      // (0, 0) and may lie outside the client area.
      if (const HDC dc = GetWindowDC(label); dc != nullptr) {
        // A system colour index plus 1 is the Win32 form of a brush for that colour. It must stay
        // the one the window class uses, or the strips would stand out.
        const auto brush = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_MENU + 1));
        const RECT top{0, 0, width, inset};
        const RECT bottom{0, height - inset, width, height};
        FillRect(dc, &top, brush);
        FillRect(dc, &bottom, brush);
        ReleaseDC(label, dc);
      }
      return 0;
    }
    case WM_NCDESTROY:
      RemoveWindowSubclass(label, label_procedure, label_subclass_id);
      break;
    default:
      break;
  }
  return DefSubclassProc(label, message, wparam, lparam);
}

// The window is destroyed before its icon, which it still refers to until then.
void destroy_partial(ProgressWindow& record) {
  if (record.window != nullptr) {
    DestroyWindow(record.window);  // takes the controls with it
    record.window = nullptr;
  }
  record.icon.reset();
}

// Stops at the first step that fails and leaves what exists in the record for destroy_partial().
// Each failure must be turned into an error at once, before another system call replaces the code
// that build_error() reads.
Status build_into(const std::shared_ptr<ProgressWindow>& record) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  if (instance == nullptr) {
    return fail(build_error("Failed to get the module handle"));
  }

  record->icon = load_small_application_icon();
  // The shared icon is not stored in the record, so the record's handle, which owns what it holds,
  // never destroys it.
  const HICON icon = record->icon ? record->icon.get() : shared_error_icon();

  // CreateWindowExW takes the outer size. The rectangle grows around the 300 x 100 client area,
  // its left and top going negative, hence the differences below.
  RECT outer{0, 0, client_width, client_height};
  AdjustWindowRectEx(&outer, window_style, FALSE, 0);
  record->window = CreateWindowExW(0, progress_window_class_name(), L"New Window", window_style, 300, 300,
                                   outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                                   instance, nullptr);
  if (record->window == nullptr) {
    return fail(build_error("Window creation failed"));
  }
  SendMessageW(record->window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));

  record->label = CreateWindowExW(0, L"STATIC", L"Extracting...", label_style, 10, 10, 280, 25, record->window,
                                  nullptr, instance, nullptr);
  if (record->label == nullptr) {
    return fail(build_error("Label creation failed"));
  }
  SetWindowSubclass(record->label, label_procedure, label_subclass_id, 0);
  SendMessageW(record->label, WM_SETFONT, reinterpret_cast<WPARAM>(default_ui_font()), TRUE);
  // The inset depends on the font just set: have the frame measured again.
  SetWindowPos(record->label, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

  record->progress_bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, bar_style, 10, 40, 280, 25, record->window,
                                         nullptr, instance, nullptr);
  if (record->progress_bar == nullptr) {
    return fail(build_error("Progress bar creation failed"));
  }
  SendMessageW(record->progress_bar, PBM_SETSTATE, PBST_NORMAL, 0);
  SendMessageW(record->progress_bar, PBM_SETSTEP, 1, 0);
  SendMessageW(record->progress_bar, PBM_SETPOS, 0, 0);
  // The range matches the percentages from progress_position().
  SendMessageW(record->progress_bar, PBM_SETRANGE32, 0, 100);
  SendMessageW(record->progress_bar, PBM_SETMARQUEE, FALSE, 0);

  // Each window draws its own number, so notices from one source are not taken for another's. Only
  // uniqueness matters, hence the relaxed order.
  record->progress_source = ProgressNotifier{
      .window = record->window,
      .identifier = next_source_identifier.fetch_add(1, std::memory_order_relaxed),
  };

  // Comes last, so the handlers see a record whose controls and source are already filled in.
  return attach_handlers(record);
}

}  // namespace

// From another thread this is a sent message, not a posted one: it is delivered while the window's
// thread waits in GetMessageW or PeekMessageW, and is never returned by them.
void ProgressNotifier::notify() const {
  SendNotifyMessageW(window, WM_PROGRESS_NOTICE, identifier, reinterpret_cast<LPARAM>(window));
}

Result<std::shared_ptr<ProgressWindow>> build_progress_window(const ExtractionState& state,
                                                             std::uint64_t total_bytes) {
  auto record = std::make_shared<ProgressWindow>();
  record->bytes_done = state.bytes_done;
  record->total_bytes = total_bytes;
  record->finished = state.finished;
  record->cancel_requested = state.cancel_requested;
  // The cells are set before this call because the handlers it attaches use them without a null
  // check. On failure the window must be destroyed by hand: the record holds a bare HWND that its
  // destructor does not close.
  if (Status built = build_into(record); !built) {
    destroy_partial(*record);
    return fail(std::move(built).error());
  }
  return record;
}

void show_progress_window(const ProgressWindow& window, const std::optional<std::string>& title) {
  RECT client{};
  GetClientRect(window.window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  // The client size, not the outer size, is centred: the frame ends up a
  // little right of and below the exact centre.
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  // On a 1920 x 1080 screen a 300 x 100 client area puts the window's corner at x = 810 and y =
  // 490.
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  SetWindowPos(window.window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
  const std::wstring caption = widen_lossy(title.value_or("Installer"));
  SetWindowTextW(window.window, caption.c_str());
  ShowWindow(window.window, SW_SHOW);
  SetFocus(window.window);
}

void hide_progress_window(const ProgressWindow& window) { ShowWindow(window.window, SW_HIDE); }

Result<ProgressNotifier> take_progress_notifier(const ProgressWindow& window) {
  // Also fails for the null handle of a record that was never built.
  if (!IsWindow(window.progress_source.window)) {
    return fail(ErrorKind::other, "The progress window no longer exists");
  }
  return window.progress_source;
}

void run_message_loop(ProgressWindow& window) {
  // Set before the first GetMessageW, since that call can already deliver a notice, which the
  // handler would otherwise ignore.
  window.loop_running = true;
  MSG message{};
  // GetMessageW returns 0 for WM_QUIT; -1 cannot happen without a window filter.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // A thread message has no target; its root is NULL.
    const HWND root = message.hwnd != nullptr ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    // Gives the window dialog-style keyboard handling. A message it has processed must not be
    // dispatched a second time.
    if (!IsDialogMessageW(root, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  window.loop_running = false;
}

void discard_quit_messages() {
  MSG message{};
  // Peeking also delivers notices already sent to this thread; with the loop
  // over their handler posts nothing more.
  while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

}  // namespace pelorun
