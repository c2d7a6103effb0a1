#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "base/win32.h"

namespace pelorun {

// How long the application gets to end once the session ends, before its
// directory is removed all the same: the time the system itself gives a
// program that does not answer.
inline constexpr std::chrono::milliseconds session_end_grace{5000};

// Waits until `process` has ended while this thread keeps answering its
// windows' messages, so a broadcast (a settings change, say) never waits on
// the launcher. When the session ends (WM_ENDSESSION to `window`), gives the
// application up to `grace` to end and then calls `on_session_end`, all
// before the handler returns: after it the system may end this process at
// any moment.
[[nodiscard]] Status wait_answering_messages(HANDLE process, HWND window, const std::function<void()>& on_session_end,
                                             std::chrono::milliseconds grace = session_end_grace);

}  // namespace pelorun
