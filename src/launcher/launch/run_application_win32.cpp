#include "launcher/launch/run_application.h"

#include <array>

#include "base/file.h"
#include "base/os_error.h"
#include "base/utf.h"
#include "base/win32.h"
#include "launcher/launch/application_command.h"

namespace pelorun {

namespace {

// An inheritable duplicate of one of this process's standard handles, or
// none when this process has no such handle (the usual case for a GUI
// process started from the shell).
KernelHandle inheritable_standard_handle(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) {
    return KernelHandle();
  }
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &duplicate, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return KernelHandle();
  }
  return KernelHandle(duplicate);
}

}  // namespace

Result<std::uint32_t> run_application(const std::string& program, const std::vector<std::string>& args) {
  return run_application(program, args, [](void* process) -> Status {
    if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) {
      return fail(last_os_error());
    }
    return {};
  });
}

Result<std::uint32_t> run_application(const std::string& program, const std::vector<std::string>& args,
                                      const ProcessWait& wait) {
  PELORUN_TRY_ASSIGN(const std::wstring application_name, widen(program));
  PELORUN_TRY_ASSIGN(std::wstring command_line, widen(build_command_line(program, args)));

  std::array<KernelHandle, 3> standard{
      inheritable_standard_handle(STD_INPUT_HANDLE),
      inheritable_standard_handle(STD_OUTPUT_HANDLE),
      inheritable_standard_handle(STD_ERROR_HANDLE),
  };
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  const bool any_standard = standard[0] || standard[1] || standard[2];
  if (any_standard) {
    // Without any handle of our own, the system's defaults (a console of
    // its own for a console program) serve the application better.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = standard[0].get();
    startup.hStdOutput = standard[1].get();
    startup.hStdError = standard[2].get();
  }

  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line buffer, so it gets a copy.
  if (!CreateProcessW(application_name.c_str(), command_line.data(), nullptr, nullptr, any_standard ? TRUE : FALSE,
                      CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &started)) {
    return fail(last_os_error());
  }
  const KernelHandle process(started.hProcess);
  const KernelHandle thread(started.hThread);
  for (KernelHandle& handle : standard) {
    handle.reset();
  }

  PELORUN_TRY(wait(process.get()));
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code)) {
    return fail(last_os_error());
  }
  return static_cast<std::uint32_t>(exit_code);
}

}  // namespace pelorun
