#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorun {

inline constexpr std::string_view launcher_file_name = "pelorun-launcher.exe";
inline constexpr std::string_view launcher_environment_variable = "PELORUN_LAUNCHER";

// What `pack` goes by when no --launcher is given.
struct LauncherSearch {
  // PELORUN_LAUNCHER's value; unset and empty are alike.
  std::optional<std::string> environment_value;
  // The packer's own executable, or why it is not known.
  Result<std::string> program_path;
};

// The places looked at, in order. A launcher named in the environment is the
// only one: a wrong name there is a mistake to report, not a reason to take
// some other launcher. Otherwise pelorun-launcher.exe beside the program,
// then in share/pelorun/ beside the program's folder (the installed layout,
// and the native build tree's).
[[nodiscard]] std::vector<std::string> launcher_candidates(const LauncherSearch& search);

// The first candidate that is a file; not_found, naming every place looked
// at, when there is none.
[[nodiscard]] Result<std::string> find_launcher(const LauncherSearch& search);

// PELORUN_LAUNCHER and the running executable of this process.
[[nodiscard]] LauncherSearch launcher_search_of_this_process();

// PELORUN_LAUNCHER's value in UTF-8; empty when unset.
[[nodiscard]] std::string read_launcher_environment_variable();

}  // namespace pelorun
