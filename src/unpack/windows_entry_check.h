#pragma once

// Whether Windows can hold the entries of an archive the way the unpacker
// creates them. The packer runs it over a folder before it writes anything
// and `verify` over any package, so a package that passes unpacks on
// Windows without a name the system refuses or two names it takes for one.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelorun {

// The components of an entry path that the unpacker appends to its
// destination, read the Windows way on every system: '/' and '\' separate,
// and a drive or share prefix, a leading root and "." components are
// dropped. False when a ".." component appears anywhere: the entry is then
// left out.
[[nodiscard]] bool entry_target_components(std::string_view path, std::vector<std::string_view>& components);

// One entry (or pair of entries) Windows cannot hold, and why.
struct EntryNameFault {
  std::string paths;   // quoted for display: "a/b", or "A" and "a"
  std::string reason;

  friend bool operator==(const EntryNameFault&, const EntryNameFault&) = default;
};

class WindowsEntryCheck {
 public:
  // Looks at one entry. `link_target` is a symbolic link's target as stored;
  // nothing for every other kind.
  void add(std::string_view path, std::optional<std::string_view> link_target = std::nullopt);

  // Every fault found so far, in the order of the entries.
  [[nodiscard]] const std::vector<EntryNameFault>& faults() const noexcept { return faults_; }

  // One line: `heading`, then each fault as `"path": reason`, separated by
  // semicolons (paths are quoted, so a line break in a name stays escaped).
  [[nodiscard]] std::string describe(std::string_view heading) const;

 private:
  std::vector<EntryNameFault> faults_;
  // Each path as Windows compares it (case folded), and the first entry's
  // path that folds to it.
  std::unordered_map<std::string, std::string> folded_paths_;
  // Folded paths already reported as a pair: entries below them would only
  // repeat the same clash.
  std::unordered_set<std::string> clashing_;
};

}  // namespace pelorun
