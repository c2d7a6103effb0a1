#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorun {

// Where the packer's commands write: standard output and error, as UTF-8.
class Console {
 public:
  virtual ~Console() = default;
  virtual void write_out(std::string_view text) = 0;
  virtual void write_err(std::string_view text) = 0;
  // Whether standard error is a terminal that can show a progress bar.
  [[nodiscard]] virtual bool err_is_terminal() const = 0;

  // From now on the user's interrupts (Ctrl-C; on POSIX systems also SIGINT,
  // SIGTERM and SIGHUP) no longer end the process: they are noted, and a command
  // that writes files polls interrupt_signal() so it can remove what it half
  // wrote before it stops. Only the first is caught; a second one ends the
  // process at once. Interrupts that were ignored when the program started
  // (a shell's background job) stay ignored.
  virtual void catch_interrupts() {}
  // The signal of the interrupt caught (SIGINT for a console Ctrl-C on
  // Windows), or 0 while there was none.
  [[nodiscard]] virtual int interrupt_signal() const { return 0; }
  // A partial file that an interrupt must not leave behind. On POSIX systems
  // the signal handler removes it and ends the process by the signal at
  // once: a command may take seconds to reach its next poll (a compression
  // job runs to its end). On Windows the command removes it after the poll
  // for Ctrl-C; when the console closes or the session ends (the system then
  // ends the process itself), the control handler deletes it.
  // Recording the name of a file that no longer exists is harmless: it is
  // unique to this process.
  virtual void remove_on_interrupt(const std::string& /*path*/) {}
  // The command is moving its finished files into place: an interrupt from
  // now on removes nothing and lets it finish, so that files replaced
  // together are never left half replaced.
  virtual void keep_partial_files() {}
};

#ifdef _WIN32
// The control handler catch_interrupts() installs, as the system calls it
// for a console event; whether it took the event. Wine cannot send a close,
// logoff or shutdown event, so the tests call it.
[[nodiscard]] bool handle_console_event(unsigned long event);
#endif

// The process's own streams. On a Windows console the text is written as
// UTF-16, so every character shows whatever the console's code page.
[[nodiscard]] std::unique_ptr<Console> standard_console();

// The process's exit status for a command that returned `status`. A command
// stopped by an interrupt returns 128 + the signal; the process then ends by
// that signal itself, as a shell expects of an interrupted program, so this
// returns only otherwise.
[[nodiscard]] int finish_process(const Console& console, int status);

// The program's arguments without its name, as UTF-8 (on Windows read from
// the UTF-16 command line, not from the ANSI `argv`).
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace pelorun
