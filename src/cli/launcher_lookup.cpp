/*
 * Finds the launcher file when none is named on the command line. One function gathers the
 * environment value and the program's path, launcher_candidates turns them into paths without
 * looking at the disk, and find_launcher tests those in order and words the error.
 */
#include "cli/launcher_lookup.h"

#include <utility>

#include "base/executable_path.h"
#include "base/path.h"
#include "pack/file_system.h"

namespace pelorun {

namespace {

// The program's path is absolute, so a folder without a parent is a root
// ("/", "C:"), which is its own parent as ".." is.
std::string parent_of(const std::string& directory) {
  std::string parent = directory_of(directory);
  return parent == "." ? directory : parent;
}

std::string hint(const LauncherKind& kind) {
  return "; pass --launcher FILE or set " + std::string(kind.environment_variable) + " to name one";
}

}  // namespace

std::vector<std::string> launcher_candidates(const LauncherSearch& search) {
  if (search.environment_value && !search.environment_value->empty()) {
    return {*search.environment_value};
  }
  // With no program path there is no folder to look beside; the empty list takes find_launcher
  // past its loop to the error that gives the reason.
  if (!search.program_path) {
    return {};
  }
  const std::string program_directory = directory_of(*search.program_path);
  // A program in /opt/x/bin gives /opt/x/share/pelorun.
  const std::string share = join_path(join_path(parent_of(program_directory), "share"), "pelorun");
  return {join_path(program_directory, search.kind.file_name), join_path(share, search.kind.file_name)};
}

Result<std::string> find_launcher(const LauncherSearch& search) {
  std::vector<std::string> candidates = launcher_candidates(search);
  for (std::string& candidate : candidates) {
    if (path_type(candidate) == PathType::regular_file) {
      // Moving out of the list is harmless because the search ends here; the message below needs
      // the paths whole.
      return std::move(candidate);
    }
  }
  // These tests follow the order of those in launcher_candidates, so the message fits the rule
  // that chose the places. Change both together.
  if (search.environment_value && !search.environment_value->empty()) {
    return fail(ErrorKind::not_found, "Launcher not found: " + *search.environment_value + ", named by " +
                                          std::string(search.kind.environment_variable));
  }
  if (!search.program_path) {
    return fail(ErrorKind::not_found, "Launcher not found: the packer's own path is not known (" +
                                          search.program_path.error().text() + ")" + hint(search.kind));
  }
  std::string places;
  for (const std::string& candidate : candidates) {
    places += (places.empty() ? "" : ", ") + candidate;
  }
  return fail(ErrorKind::not_found, "Launcher not found: " + places + hint(search.kind));
}

LauncherSearch launcher_search_of_this_process(const LauncherKind& kind) {
  std::string value = read_launcher_environment_variable(kind.environment_variable);
  return {.environment_value = value.empty() ? std::nullopt : std::optional(std::move(value)),
          .program_path = running_executable_path(),
          .kind = kind};
}

}  // namespace pelorun
