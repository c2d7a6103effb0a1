#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "cli/console.h"

namespace pelorun {

namespace {

// Written by the signal handler, on whichever thread the signal reaches.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free cell");

// Partial files for the handler to remove, written before they are armed.
// A name too long for its slot disarms the handler's removal altogether.
struct PartialFile {
  std::array<char, 4096> path{};
  std::atomic<bool> armed{false};
};
std::array<PartialFile, 4> partial_files;
std::atomic<bool> partial_file_unrecorded{false};

// Only async-signal-safe calls here: unlink, sigaction, raise.
extern "C" void note_interrupt(int signal) {
  // The interrupted code may be between a failed call and its read of errno.
  const int interrupted_errno = errno;
  caught_signal.store(signal);
  bool removed = false;
  if (!partial_file_unrecorded.load()) {
    for (PartialFile& file : partial_files) {
      // A file already moved into place is no longer there: then the command
      // finished its work, and is left to end as it would.
      if (file.armed.load() && ::unlink(file.path.data()) == 0) {
        removed = true;
      }
    }
  }
  if (removed) {
    // Ends the process by this signal; SA_RESETHAND made it the default.
    ::raise(signal);
  }
  errno = interrupted_errno;
}

class StandardConsole final : public Console {
 public:
  void write_out(std::string_view text) override { write(stdout, text); }
  void write_err(std::string_view text) override { write(stderr, text); }
  [[nodiscard]] bool err_is_terminal() const override { return ::isatty(STDERR_FILENO) == 1; }

  void catch_interrupts() override {
    // SIGHUP: the terminal that ran the command was closed.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        continue;
      }
      struct sigaction action {};
      action.sa_handler = note_interrupt;
      sigemptyset(&action.sa_mask);
      // SA_RESETHAND: a second interrupt ends the process at once.
      // SA_RESTART: system calls that were waiting carry on.
      action.sa_flags = SA_RESETHAND | SA_RESTART;
      ::sigaction(signal, &action, nullptr);
    }
  }
  [[nodiscard]] int interrupt_signal() const override { return caught_signal.load(); }

  void keep_partial_files() override {
    for (PartialFile& file : partial_files) {
      file.armed.store(false);
    }
  }

  void remove_on_interrupt(const std::string& path) override {
    for (PartialFile& file : partial_files) {
      if (!file.armed.load()) {
        if (path.size() >= file.path.size()) {
          break;
        }
        std::memcpy(file.path.data(), path.c_str(), path.size() + 1);
        file.armed.store(true);
        return;
      }
    }
    // The command removes its files itself once it sees the interrupt.
    partial_file_unrecorded.store(true);
  }

 private:
  static void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  }
};

}  // namespace

std::unique_ptr<Console> standard_console() { return std::make_unique<StandardConsole>(); }

int finish_process(const Console& console, int status) {
  const int signal = console.interrupt_signal();
  if (signal != 0 && status == 128 + signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
  }
  return status;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

}  // namespace pelorun
