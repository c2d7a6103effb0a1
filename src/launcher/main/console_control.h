#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/win32.h"

namespace pelorun {

// The status Windows gives a console program ended by Ctrl-C
// (STATUS_CONTROL_C_EXIT); the console launcher ends with it after a Ctrl-C
// or Ctrl-Break cancelled the unpacking, so that a script sees the
// interruption.
inline constexpr std::uint32_t control_c_exit_status = 0xC000013A;

// How long the application gets to end after the console closes or the
// session ends, before its directory is removed all the same: the system
// ends the launcher 5 seconds after a close event, and the removal needs the
// rest.
inline constexpr std::chrono::milliseconds console_close_grace{3000};

// How long a close event during unpacking holds the process, so that the
// main thread can stop the worker, remove the directory and end the process
// itself first (within the 5 seconds the system grants).
inline constexpr std::chrono::milliseconds console_close_hold{4500};

// The console launcher's answers to console control events, by phase:
// - before anything is watched: the system's default (the process ends;
//   nothing is on disk yet);
// - while unpacking: Ctrl-C and Ctrl-Break set the cancel flag, as closing
//   the window does; a close, logoff or shutdown sets it too and holds the
//   process while the main thread cleans up and ends it;
// - while the application runs: Ctrl-C and Ctrl-Break are the
//   application's, which shares the console, and are ignored here; a close,
//   logoff or shutdown gives the application `grace` to end, then removes
//   the directory, before the handler returns (the system then ends the
//   process).
// The handler calls on_event() on a thread of the system's; tests call it
// directly.
class ConsoleControl {
 public:
  explicit ConsoleControl(std::chrono::milliseconds grace = console_close_grace,
                          std::chrono::milliseconds hold = console_close_hold)
      : grace_(grace), hold_(hold) {}

  void watch_unpacking(std::shared_ptr<std::atomic<bool>> cancel_requested);
  // `process` and `on_end` must stay valid until stop_watching_application().
  void watch_application(HANDLE process, const std::function<void()>& on_end);
  // Returns once no handler uses what watch_application() was given.
  void stop_watching_application();

  // The answer to `event`: TRUE when handled here, FALSE for the system's
  // default.
  BOOL on_event(DWORD event);

 private:
  enum class Phase { none, unpacking, application };

  std::chrono::milliseconds grace_;
  std::chrono::milliseconds hold_;
  // Held by a handler for as long as it uses the phase's objects.
  std::mutex mutex_;
  Phase phase_ = Phase::none;
  std::shared_ptr<std::atomic<bool>> cancel_requested_;
  HANDLE process_ = nullptr;
  const std::function<void()>* on_end_ = nullptr;
};

// The process's one ConsoleControl, installed as its console control
// handler on the first call.
[[nodiscard]] ConsoleControl& installed_console_control();

}  // namespace pelorun
