#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "unpack/file_closer.h"
#include "unpack/unpack_file_system.h"
#include "tar/tar_reader.h"

namespace pelorun {

enum class UnpackOutcome {
  handled,   // written, or nothing to write
  left_out,  // skipped for safety (a ".." component)
};

// Unpacks archive entries into one destination directory by the unpacking
// rules: the path walk, parent creation, the inside check, the kinds, times
// and the read-only rule.
//
// Written files are closed on the file closer's threads, after their times
// and read-only mark are set through the open handle. What needs a file
// closed first (a hard link to it, a later entry in its place) waits for
// the closes under way; a close that fails fails its own entry, before any
// entry after it; and finish(), a failure and the destructor wait for every
// close.
class Unpacker {
 public:
  explicit Unpacker(std::string destination);

  // Unpacks `entry`, reading its data from `reader`. A failed close of an
  // earlier file is reported instead of this entry's outcome.
  [[nodiscard]] Result<UnpackOutcome> unpack(TarReader& reader, const TarEntry& entry);

  // Work that must wait for the whole archive (on POSIX, making directories
  // read-only, which would otherwise stop later entries inside them).
  [[nodiscard]] Status finish();

 private:
  [[nodiscard]] Result<UnpackOutcome> unpack_entry(TarReader& reader, const TarEntry& entry);
  // Waits for every close; the failure of the first file whose close failed.
  [[nodiscard]] Status settle_closes();
  [[nodiscard]] Result<const KnownDirectory*> known_destination();
  [[nodiscard]] Status make_parent(const std::string& parent);
  [[nodiscard]] Status check_inside(const std::string& path);
  [[nodiscard]] Status create_entry(TarReader& reader, const TarEntry& entry, const std::string& path,
                                    const std::string& target);
  [[nodiscard]] Status create_directory_entry(const TarEntry& entry, const std::string& target);
  [[nodiscard]] Status create_hard_link_entry(const std::string& link_name, const std::string& target);
  [[nodiscard]] Status create_symbolic_link_entry(const TarEntry& entry, const std::string& link_name,
                                                  const std::string& target);
  [[nodiscard]] Status create_file_entry(TarReader& reader, const TarEntry& entry, const std::string& target);
  [[nodiscard]] Status replace(const std::string& target);

  std::string destination_;
  std::vector<std::string> read_only_directories_;
  // The destination in canonical form, resolved once: it does not change
  // during a run.
  std::optional<KnownDirectory> known_destination_;
  // Parents this run found inside the destination with no link on the way:
  // they need no creating or checking again. Only a removal (an entry taking
  // the place of a file or link) could change that, so it clears the set.
  std::unordered_set<std::string> known_directories_;
  std::vector<std::byte> buffer_;  // file data, allocated on first use
  FileCloser closer_;              // last: waits for its closes before the rest goes
};

}  // namespace pelorun
