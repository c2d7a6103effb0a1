#pragma once

// Windows only: removing the extraction directories of launchers that ended
// without removing them (killed, crashed, the power lost).

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace pelorun {

struct SweepLimits {
  std::size_t max_removals = 8;
  // Looked at between leftovers: one large leftover may take longer.
  std::chrono::milliseconds budget{5000};
};

struct SweepResult {
  std::vector<std::string> removed;  // the directories removed, whole
};

// Removes, under `base`, each directory ".tmpXXXXXX" that is provably a
// leftover of this user's launchers, with its marker (directory_marker.h):
// - the marker is a plain file with the marker's content, private to this
//   user, and can be opened exclusively, so no launcher holds it any more;
// - the directory is a real directory (not a link or junction, which is
//   never followed), owned by this user with the private DACL the launcher
//   gives it.
// Anything else of such a name is left alone; so is everything when the
// limits are reached. A marker whose directory is gone is deleted. Removal
// never follows a link.
SweepResult sweep_leftover_directories(const std::string& base, const SweepLimits& limits = {});

// The same under the system's temporary path, where the launcher makes its
// directories.
SweepResult sweep_leftover_directories_in_temp(const SweepLimits& limits = {});

}  // namespace pelorun
