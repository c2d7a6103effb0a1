#include "launcher/main/own_package.h"

#include "base/executable_path.h"
#include "base/os_error.h"
#include "base/win32.h"
#include "launcher/main/fatal_report.h"

namespace pelorun {

void prepare_launcher_process() {
  // DLLs only from System32: nothing beside the launcher (a Downloads folder,
  // say) can stand in for a system library loaded later.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!SetEnvironmentVariableW(backtrace_variable, L"1")) {
    stop_fatally("failed to set PELORUN_BACKTRACE: " + last_os_error().text());
  }
}

Result<Package> read_own_package(const FailureReport& report) {
  Result<std::string> executable = running_executable_path();
  if (!executable) {
    report("Failed to get executable path: " + executable.error().text());
    return fail(std::move(executable).error());
  }
  Result<File> own_file = open_running_executable(*executable);
  Result<Package> package = own_file ? read_package(*executable, std::move(*own_file))
                                     : Result<Package>(std::unexpect, std::move(own_file).error());
  if (!package) {
    report("Failed to read payload: " + package.error().text());
    return fail(std::move(package).error());
  }
  return package;
}

}  // namespace pelorun
