#include "launcher/main/application_launch.h"

#include <optional>

#include "base/command_line.h"
#include "launcher/launch/application_command.h"
#include "launcher/launch/run_application.h"
#include "launcher/main/error_stream.h"

namespace pelorun {

void delete_extraction_directory(TemporaryDirectory directory) {
  if (Status removed = std::move(directory).close(); !removed) {
    write_error_line("Failed to delete temp dir: " + removed.error().text());
  }
}

std::uint32_t launch_application(TemporaryDirectory directory, const Metadata& metadata,
                                 LaunchFrontEnd& front_end) {
  const std::string program = join_application_path(directory.path(), metadata.exec);
  front_end.clear_progress();
  std::optional<TemporaryDirectory> owned(std::move(directory));
  // At logoff or shutdown the system ends this process soon after the
  // session's end is announced: the directory goes first.
  const std::function<void()> remove_extraction_directory = [&owned] {
    if (owned) {
      delete_extraction_directory(std::move(*owned));
      owned.reset();
    }
  };
  // The launcher's own arguments are read only for a package that forwards
  // them.
  Result<std::vector<std::string>> own_arguments = std::vector<std::string>{};
  if (metadata.forward_args) {
    own_arguments = own_command_line_arguments();
  }
  const Result<std::uint32_t> exit_code =
      own_arguments ? run_application(program, application_arguments(metadata, *own_arguments),
                                      [&](void* process) { return front_end.wait(process, remove_extraction_directory); })
                    : Result<std::uint32_t>(fail(own_arguments.error()));
  if (!exit_code) {
    front_end.report_failure("Failed to execute application: " + exit_code.error().text());
    remove_extraction_directory();
    return 1;
  }
  remove_extraction_directory();
  return *exit_code;
}

}  // namespace pelorun
