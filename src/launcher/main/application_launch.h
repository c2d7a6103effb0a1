#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "package/metadata.h"
#include "temporary_directory/temporary_directory.h"

namespace pelorun {

// What differs between the launcher builds once the application starts: how
// the progress goes away, how the wait watches for the session's end, and
// how a failure reaches the user.
class LaunchFrontEnd {
 public:
  virtual ~LaunchFrontEnd() = default;

  // Called just before the application starts: the progress display goes.
  virtual void clear_progress() = 0;
  // Returns once `process` (a HANDLE) has ended, or fails. When the system is
  // about to end this process (logoff, shutdown, a closed console), first
  // gives the application a grace to end and then calls `on_session_end`,
  // which removes the directory, before the system may end this process.
  [[nodiscard]] virtual Status wait(void* process, const std::function<void()>& on_session_end) = 0;
  // Tells the user that the application could not be run.
  virtual void report_failure(const std::string& text) = 0;
};

// Starts `metadata.exec` from `directory` with `metadata.args` (and the
// launcher's own arguments after them when the package forwards them), waits
// for it, removes the directory and returns the application's exit code; 1
// (after "Failed to execute application: " and the error went to the user)
// if it cannot be run.
[[nodiscard]] std::uint32_t launch_application(TemporaryDirectory directory, const Metadata& metadata,
                                               LaunchFrontEnd& front_end);

// Removes an extraction directory the main thread owns; a failure is written
// to the error stream as "Failed to delete temp dir: " and the error.
void delete_extraction_directory(TemporaryDirectory directory);

}  // namespace pelorun
