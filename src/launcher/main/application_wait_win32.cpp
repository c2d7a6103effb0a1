#include "launcher/main/application_wait.h"

#include <commctrl.h>

#include "base/os_error.h"

namespace pelorun {

namespace {

constexpr UINT_PTR session_subclass_id = 3;

struct SessionWatch {
  HANDLE process;
  const std::function<void()>* on_session_end;
  DWORD grace_ms;
  bool handled = false;
};

LRESULT CALLBACK session_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                   DWORD_PTR reference) {
  auto* watch = reinterpret_cast<SessionWatch*>(reference);
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // nothing to save: the launcher never holds up a logoff
    case WM_ENDSESSION:
      if (wparam != FALSE && !watch->handled) {
        watch->handled = true;
        WaitForSingleObject(watch->process, watch->grace_ms);
        (*watch->on_session_end)();
      }
      return 0;
    default:
      break;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

// Delivers everything queued for this thread: sent messages are answered by
// PeekMessageW itself, posted ones dispatched. A quit message has no loop to
// end here and is dropped.
void dispatch_pending() {
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message != WM_QUIT) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

}  // namespace

Status wait_answering_messages(HANDLE process, HWND window, const std::function<void()>& on_session_end,
                               std::chrono::milliseconds grace) {
  SessionWatch watch{process, &on_session_end, static_cast<DWORD>(grace.count())};
  const bool watching = SetWindowSubclass(window, session_procedure, session_subclass_id,
                                          reinterpret_cast<DWORD_PTR>(&watch)) != FALSE;
  Status outcome;
  for (;;) {
    const DWORD woken = MsgWaitForMultipleObjectsEx(1, &process, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0) {
      break;
    }
    if (woken == WAIT_OBJECT_0 + 1) {
      dispatch_pending();
      continue;
    }
    outcome = fail(last_os_error());
    break;
  }
  if (watching) {
    RemoveWindowSubclass(window, session_procedure, session_subclass_id);
  }
  return outcome;
}

}  // namespace pelorun
