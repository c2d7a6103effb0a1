#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "extract/tar_reader.h"

namespace pelorun {

enum class UnpackOutcome {
  handled,   // written, or nothing to write
  left_out,  // skipped for safety (a ".." component)
};

// Unpacks archive entries into one destination directory by the unpacking
// rules: the path walk, parent creation, the inside check, the kinds, times
// and the read-only rule.
class Unpacker {
 public:
  explicit Unpacker(std::string destination);

  // Unpacks `entry`, reading its data from `reader`.
  [[nodiscard]] Result<UnpackOutcome> unpack(TarReader& reader, const TarEntry& entry);

  // Work that must wait for the whole archive (on POSIX, making directories
  // read-only, which would otherwise stop later entries inside them).
  [[nodiscard]] Status finish();

 private:
  std::string destination_;
  std::vector<std::string> read_only_directories_;
};

}  // namespace pelorun
