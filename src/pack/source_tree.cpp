#include "pack/source_tree.h"

#include <algorithm>
#include <map>

#include "base/utf.h"

namespace pelorun {

namespace {

// Names the unpacker would read differently from what is on disk.
Status check_name(const SourceEntry& entry) {
  if (!is_valid_utf8(entry.path)) {
    return fail(ErrorKind::invalid_data, "Cannot pack " + utf8_lossy(entry.path) +
                                             ": the name is not valid UTF-8");
  }
  if (entry.path.find('\\') != std::string::npos) {
    // The unpacker treats '\' as a separator, so the name would change.
    return fail(ErrorKind::invalid_data,
                "Cannot pack " + entry.path + ": the name contains a backslash");
  }
  if (entry.kind == SourceKind::symbolic_link && !is_valid_utf8(entry.link_target)) {
    return fail(ErrorKind::invalid_data, "Cannot pack " + entry.path +
                                             ": the link target is not valid UTF-8");
  }
  return {};
}

}  // namespace

Result<std::vector<SourceEntry>> scan_source_tree(std::string_view root, const ScanOptions& options) {
  PELORUN_TRY_ASSIGN(std::vector<ScannedItem> items, scan_items(root, options));
  for (const ScannedItem& item : items) {
    PELORUN_TRY(check_name(item.entry));
  }
  // Byte order, so the archive does not depend on the locale or the system.
  std::ranges::sort(items, [](const ScannedItem& a, const ScannedItem& b) { return a.entry.path < b.entry.path; });

  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> first_path;
  std::vector<SourceEntry> entries;
  entries.reserve(items.size());
  for (ScannedItem& item : items) {
    SourceEntry& entry = item.entry;
    if (entry.kind == SourceKind::regular_file && item.identity) {
      auto [found, inserted] = first_path.try_emplace(*item.identity, entry.path);
      if (!inserted) {
        entry.kind = SourceKind::hard_link;
        entry.link_target = found->second;
        entry.size = 0;
        entry.system_path.clear();
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace pelorun
