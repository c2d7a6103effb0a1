#include "launcher/launch/run_application.h"

#include <algorithm>
#include <array>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/os_error.h"
#include "base/unique_handle.h"
#include "base/utf.h"
#include "base/win32.h"
#include "launcher/launch/application_command.h"
#include "launcher/launch/command_processor.h"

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

// The storage of an initialised attribute list, released with it.
struct AttributeListTraits {
  using Raw = LPPROC_THREAD_ATTRIBUTE_LIST;
  static Raw invalid() noexcept { return nullptr; }
  static void close(Raw list) noexcept {
    DeleteProcThreadAttributeList(list);
    ::operator delete(list);
  }
};
using AttributeList = UniqueHandle<AttributeListTraits>;

// An attribute list that lets the new process inherit `handles` and nothing
// else. The list points into `handles`, which must outlive it.
Result<AttributeList> inherit_only(std::span<const HANDLE> handles) {
  SIZE_T size = 0;
  // The first call only reports the size it needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* storage = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::operator new(size, std::nothrow));
  if (storage == nullptr) {
    return fail(ErrorKind::out_of_memory, "out of memory for the process attributes");
  }
  if (!InitializeProcThreadAttributeList(storage, 1, 0, &size)) {
    Error error = last_os_error();
    ::operator delete(storage);
    return fail(std::move(error));
  }
  AttributeList list(storage);
  if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, const_cast<HANDLE*>(handles.data()),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return fail(last_os_error());
  }
  return list;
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
  PELORUN_TRY_ASSIGN(const std::string command_processor, system_command_processor());
  PELORUN_TRY_ASSIGN(const ApplicationCommand command, build_application_command(program, args, command_processor));
  PELORUN_TRY_ASSIGN(const std::wstring application_name, widen(command.application_name));
  PELORUN_TRY_ASSIGN(std::wstring command_line, widen(command.command_line));

  std::array<KernelHandle, 3> standard{
      inheritable_standard_handle(STD_INPUT_HANDLE),
      inheritable_standard_handle(STD_OUTPUT_HANDLE),
      inheritable_standard_handle(STD_ERROR_HANDLE),
  };
  // Each duplicate is a handle of its own, but the list refuses an empty or
  // repeated entry, so it is built defensively.
  std::vector<HANDLE> inherited;
  for (const KernelHandle& handle : standard) {
    if (handle && std::ranges::find(inherited, handle.get()) == inherited.end()) {
      inherited.push_back(handle.get());
    }
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  AttributeList attributes;
  const bool any_standard = !inherited.empty();
  if (any_standard) {
    // Without any handle of our own, the system's defaults (a console of
    // its own for a console program) serve the application better.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard[0].get();
    startup.StartupInfo.hStdOutput = standard[1].get();
    startup.StartupInfo.hStdError = standard[2].get();
    // Only these: any other inheritable handle this process holds (given to
    // it by whoever started it, or opened by a library) stays here.
    PELORUN_TRY_ASSIGN(attributes, inherit_only(inherited));
    startup.lpAttributeList = attributes.get();
  }

  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line buffer, so it gets a copy.
  if (!CreateProcessW(application_name.c_str(), command_line.data(), nullptr, nullptr, any_standard ? TRUE : FALSE,
                      CREATE_UNICODE_ENVIRONMENT | (any_standard ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr, nullptr,
                      &startup.StartupInfo, &started)) {
    return fail(last_os_error(program));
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
