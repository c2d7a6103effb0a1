#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/icon_handle.h"
#include "base/win32.h"
#include "extract/extraction_state.h"

namespace pelorun {

// The worker's progress notice. It carries no data: the handler reads the
// shared cells. wParam is the source's identifier, lParam the window.
inline constexpr UINT WM_PROGRESS_NOTICE = WM_USER + 100;

// How another thread wakes the progress window.
struct ProgressNotifier {
  HWND window = nullptr;
  std::uint32_t identifier = 0;

  // Sends WM_PROGRESS_NOTICE without waiting for the window's thread; a
  // notice to a window that is gone, or no longer served, is lost harmlessly.
  void notify() const;
};

// The progress window: caption, the label "Extracting..." and a bar. Built
// once; closing only hides it, and the window itself goes with the process.
// Only the main thread touches it.
struct ProgressWindow {
  HWND window = nullptr;
  IconHandle icon;  // empty while the system's shared error icon stands in
  HWND label = nullptr;
  HWND progress_bar = nullptr;
  ProgressNotifier progress_source;

  // The extraction's cells this window reads (`bytes_done`, `finished`) and
  // writes (`cancel_requested`), shared with the worker from the start.
  std::shared_ptr<const std::atomic<std::uint64_t>> bytes_done;
  std::uint64_t total_bytes = 0;
  std::shared_ptr<const std::atomic<bool>> finished;
  std::shared_ptr<std::atomic<bool>> cancel_requested;

  // The handlers act only while the message loop runs. Once it has returned,
  // a late notice must not post another quit message, which would end the
  // next modal loop on this thread (a dialog) at once.
  bool loop_running = false;
};

// Builds the window and its controls over the extraction's shared cells, with
// `total_bytes` as the bar's whole. The window is created visible, at
// (300, 300) and captioned "New Window"; show_progress_window() then moves
// and captions it. A failure destroys what was built; its text is the kind
// and message shown after "Failed to build UI: ".
[[nodiscard]] Result<std::shared_ptr<ProgressWindow>> build_progress_window(const ExtractionState& state,
                                                                          std::uint64_t total_bytes);

// Centres the window on the primary screen, sets the caption (`title`, or
// "Installer" when absent), shows it and gives it the keyboard focus.
void show_progress_window(const ProgressWindow& window, const std::optional<std::string>& title);

void hide_progress_window(const ProgressWindow& window);

// The notifier for the worker; the window must still exist.
[[nodiscard]] Result<ProgressNotifier> take_progress_notifier(const ProgressWindow& window);

// Runs the thread's message loop until a quit message arrives: from the close
// handler (cancellation) or from the notice handler once `finished` is set.
void run_message_loop(ProgressWindow& window);

// Removes quit messages still queued on this thread, so that a dialog shown
// afterwards does not end before the user has seen it.
void discard_quit_messages();

}  // namespace pelorun
