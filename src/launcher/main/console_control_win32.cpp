#include "launcher/main/console_control.h"

#include <utility>

namespace pelorun {

namespace {

bool is_interrupt(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

ConsoleControl& process_console_control() {
  static ConsoleControl control;
  return control;
}

BOOL WINAPI answer_console_event(DWORD event) { return process_console_control().on_event(event); }

}  // namespace

void ConsoleControl::watch_unpacking(std::shared_ptr<std::atomic<bool>> cancel_requested) {
  const std::lock_guard lock(mutex_);
  phase_ = Phase::unpacking;
  cancel_requested_ = std::move(cancel_requested);
}

void ConsoleControl::watch_application(HANDLE process, const std::function<void()>& on_end) {
  const std::lock_guard lock(mutex_);
  phase_ = Phase::application;
  process_ = process;
  on_end_ = &on_end;
}

void ConsoleControl::stop_watching_application() {
  // Waits for a handler still in the grace or the removal.
  const std::lock_guard lock(mutex_);
  phase_ = Phase::none;
  process_ = nullptr;
  on_end_ = nullptr;
}

BOOL ConsoleControl::on_event(DWORD event) {
  std::unique_lock lock(mutex_);
  switch (phase_) {
    case Phase::none:
      return FALSE;
    case Phase::unpacking:
      cancel_requested_->store(true, std::memory_order_release);
      if (!is_interrupt(event)) {
        // The system ends the process once this returns; the main thread,
        // which sees the flag, is to remove the directory and end it first.
        lock.unlock();
        Sleep(static_cast<DWORD>(hold_.count()));
      }
      return TRUE;
    case Phase::application:
      if (is_interrupt(event)) {
        return TRUE;
      }
      WaitForSingleObject(process_, static_cast<DWORD>(grace_.count()));
      (*on_end_)();
      return TRUE;
  }
  return FALSE;
}

ConsoleControl& installed_console_control() {
  static const bool installed = SetConsoleCtrlHandler(answer_console_event, TRUE) != FALSE;
  static_cast<void>(installed);
  return process_console_control();
}

}  // namespace pelorun
