#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorun {

inline constexpr std::string_view launcher_file_name = "pelorun-launcher.exe";
inline constexpr std::string_view launcher_environment_variable = "PELORUN_LAUNCHER";

// A launcher build and the names it is found by: the windowed launcher, and
// the console launcher `pack --console` takes.
struct LauncherKind {
  std::string_view file_name;
  std::string_view environment_variable;
};
inline constexpr LauncherKind windowed_launcher{launcher_file_name, launcher_environment_variable};
inline constexpr LauncherKind console_launcher{"pelorun-launcher-console.exe", "PELORUN_CONSOLE_LAUNCHER"};

// What `pack` goes by when no --launcher is given.
struct LauncherSearch {
  // PELORUN_LAUNCHER's value; unset and empty are alike.
  std::optional<std::string> environment_value;
  // The packer's own executable, or why it is not known.
  Result<std::string> program_path;
  // The build looked for: its file name, and the variable named in errors.
  LauncherKind kind = windowed_launcher;
};

// The places looked at, in order. A launcher named in the environment is the
// only one: a wrong name there is a mistake to report, not a reason to take
// some other launcher. Otherwise the kind's file name (pelorun-launcher.exe)
// beside the program,
// then in share/pelorun/ beside the program's folder (the installed layout,
// and the native build tree's).
[[nodiscard]] std::vector<std::string> launcher_candidates(const LauncherSearch& search);

// The first candidate that is a file; not_found, naming every place looked
// at, when there is none.
[[nodiscard]] Result<std::string> find_launcher(const LauncherSearch& search);

// The kind's variable (PELORUN_LAUNCHER) and the running executable of this
// process.
[[nodiscard]] LauncherSearch launcher_search_of_this_process(const LauncherKind& kind = windowed_launcher);

// The value of the variable `name` (PELORUN_LAUNCHER) in UTF-8; empty when
// unset.
[[nodiscard]] std::string read_launcher_environment_variable(
    std::string_view name = launcher_environment_variable);

}  // namespace pelorun
