#include "base/command_line.h"
#include "base/utf.h"
#include "base/win32.h"
#include "cli/console.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

namespace pelorun {

namespace {

// Written by the console's control handler, which runs on a thread of its own.
std::atomic<int> caught_signal{0};

// Partial files for the handler to delete when the process is about to be
// ended; the handler runs on a thread of its own, so they are guarded.
std::mutex partial_files_lock;
std::vector<std::wstring> partial_files;

BOOL WINAPI note_interrupt(DWORD event) {
  int none = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Only the first is caught; FALSE lets the system end the process.
      return caught_signal.compare_exchange_strong(none, SIGINT) ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The console is closing or the session ending: the system ends the
      // process once this returns, before the command could poll, so the
      // partial files are deleted here. They are open for writing with
      // delete sharing, so each goes as the process's handles close.
      caught_signal.compare_exchange_strong(none, SIGTERM);
      const std::lock_guard lock(partial_files_lock);
      for (const std::wstring& path : partial_files) {
        DeleteFileW(path.c_str());
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

bool handle_console_event(unsigned long event) { return note_interrupt(event) != FALSE; }

namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

class StandardConsole final : public Console {
 public:
  void write_out(std::string_view text) override { write(STD_OUTPUT_HANDLE, text); }
  void write_err(std::string_view text) override { write(STD_ERROR_HANDLE, text); }
  [[nodiscard]] bool err_is_terminal() const override { return is_console(GetStdHandle(STD_ERROR_HANDLE)); }

  void catch_interrupts() override { SetConsoleCtrlHandler(note_interrupt, TRUE); }
  [[nodiscard]] int interrupt_signal() const override { return caught_signal.load(); }

  void remove_on_interrupt(const std::string& path) override {
    const std::wstring wide = widen_lossy(path);
    const std::lock_guard lock(partial_files_lock);
    partial_files.push_back(wide);
  }
  void keep_partial_files() override {
    const std::lock_guard lock(partial_files_lock);
    partial_files.clear();
  }

 private:
  static void write(DWORD which, std::string_view text) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) {
      return;
    }
    if (is_console(handle)) {
      // A console shows UTF-16 correctly whatever its code page; bytes it
      // would read in the ANSI code page. utf8_lossy first: an unpaired
      // surrogate (WTF-8) is shown as U+FFFD here too.
      const std::wstring wide = widen_lossy(utf8_lossy(text));
      DWORD written = 0;
      WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
      return;
    }
    // Redirected to a file or pipe: UTF-8 bytes, as on other systems.
    while (!text.empty()) {
      DWORD written = 0;
      if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) {
        return;
      }
      text.remove_prefix(written);
    }
  }
};

}  // namespace

std::unique_ptr<Console> standard_console() { return std::make_unique<StandardConsole>(); }

// Windows has no signal to end by; the status alone tells of the interrupt.
int finish_process(const Console&, int status) { return status; }

std::vector<std::string> command_line_arguments(int, char**) {
  return own_command_line_arguments().value_or(std::vector<std::string>{});
}

}  // namespace pelorun
