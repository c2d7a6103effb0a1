#include "pack/source_tree.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/path_error.h"
#include "base/utf.h"
#include "pack/file_system.h"
#include "pack/glob_pattern.h"
#include "pack/source_tree_system.h"
#include "unpack/windows_entry_check.h"

namespace pelorun {

namespace {

using source_system::EntryLook;
using source_system::FileFacts;
using source_system::FileIdentity;
using source_system::ListedEntry;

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

// Splits an --exclude pattern: a trailing '/' (folders only) and a leading
// "./" (the root itself) are not part of what is matched.
std::string_view pattern_body(std::string_view pattern, bool& folders_only) {
  folders_only = pattern.size() > 1 && pattern.back() == '/';
  while (pattern.size() > 1 && pattern.back() == '/') {
    pattern.remove_suffix(1);
  }
  while (pattern.starts_with("./") && pattern.size() > 2) {
    pattern.remove_prefix(2);
  }
  return pattern;
}

// One entry as the walk finds it.
struct ScannedItem {
  SourceEntry entry;                     // kind is directory, regular_file or symbolic_link
  std::optional<FileIdentity> identity;  // regular files
};

Error cannot_read(const std::string& path, const Error& reason) {
  return path_error("Cannot read", path, reason);
}

// Walks the folder depth first, in the order the system lists it. Links are
// followed unless they are kept as links.
class Walker {
 public:
  Walker(const ScanOptions& options, std::vector<ScannedItem>& items) : options_(options), items_(items) {}

  Status walk_root(std::string_view given_root) {
    PELORUN_TRY_ASSIGN(const std::string root, source_system::system_root(given_root));
    const Result<FileFacts> facts = source_system::read_followed(root);
    if (!facts) {
      return fail(cannot_read(std::string(given_root), facts.error()));
    }
    return walk_directory(root, "", facts->identity);
  }

 private:
  Status walk(const std::string& directory, const std::string& prefix) {
    if (options_.stop_requested && options_.stop_requested()) {
      return fail(ErrorKind::interrupted, "Packing was interrupted");
    }
    const Result<std::vector<ListedEntry>> listed = source_system::list_directory(directory);
    if (!listed) {
      return fail(cannot_read(directory, listed.error()));
    }
    for (const ListedEntry& entry : *listed) {
      PELORUN_TRY(add(directory + path_separator + entry.name,
                      prefix.empty() ? entry.name : prefix + "/" + entry.name, entry));
    }
    return {};
  }

  Status add(const std::string& system_path, const std::string& path, const ListedEntry& listed) {
    // Left out before it is looked at, so that what cannot be packed (a
    // socket, a link that leads nowhere) can be left out too. Patterns for
    // folders only wait until the entry is known to be one.
    if (is_excluded(options_.exclude, path, false)) {
      return {};
    }
    const Result<EntryLook> look = source_system::look_at(system_path, listed);
    if (!look) {
      return fail(cannot_read(system_path, look.error()));
    }
    if (look->symbolic_link && options_.keep_symlinks) {
      return add_symlink(system_path, path, *look);
    }
    const Result<FileFacts> facts =
        look->own && !look->link ? Result<FileFacts>(*look->own) : source_system::read_followed(system_path);
    if (!facts) {
      if (look->link) {
        return fail(facts.error().with_text("Cannot pack " + system_path + ": the " +
                                            std::string(source_system::link_noun) + " leads nowhere (" +
                                            facts.error().text() +
                                            "); pass --keep-symlinks to store links as links"));
      }
      return fail(cannot_read(system_path, facts.error()));
    }
    ScannedItem item;
    item.entry.path = path;
    item.entry.mode = stored_mode(facts->type == FileFacts::Type::directory, facts->writable);
    item.entry.mtime = facts->mtime;
    switch (facts->type) {
      case FileFacts::Type::directory:
        if (is_excluded(options_.exclude, path, true)) {
          return {};
        }
        item.entry.kind = SourceKind::directory;
        items_.push_back(std::move(item));
        return walk_directory(system_path, path, facts->identity);
      case FileFacts::Type::regular_file:
        item.entry.kind = SourceKind::regular_file;
        item.entry.size = facts->size;
        item.entry.system_path = system_path;
        item.identity = facts->identity;
        items_.push_back(std::move(item));
        return {};
      case FileFacts::Type::other:
        break;
    }
    return fail(ErrorKind::invalid_data, "Cannot pack " + system_path +
                                             ": only folders, regular files and links can be packed");
  }

  Status add_symlink(const std::string& system_path, const std::string& path, const EntryLook& look) {
    Result<source_system::LinkFacts> link = source_system::read_symbolic_link(system_path, look);
    if (!link) {
      return fail(cannot_read(system_path, link.error()));
    }
    ScannedItem item;
    item.entry.path = path;
    item.entry.kind = SourceKind::symbolic_link;
    item.entry.mode = 0777;
    item.entry.mtime = link->mtime;
    item.entry.link_target = std::move(link->target);
    items_.push_back(std::move(item));
    return {};
  }

  // Followed links can lead back into a folder being walked; that would
  // never end.
  Status walk_directory(const std::string& system_path, const std::string& path, FileIdentity identity) {
    if (std::ranges::find(open_directories_, identity) != open_directories_.end()) {
      return fail(ErrorKind::invalid_data, "Cannot pack " + system_path + ": a " +
                                               std::string(source_system::link_noun) +
                                               " leads back into a folder that contains it; pass "
                                               "--keep-symlinks to store links as links");
    }
    open_directories_.push_back(identity);
    Status result = walk(system_path, path);
    open_directories_.pop_back();
    return result;
  }

  const ScanOptions& options_;
  std::vector<ScannedItem>& items_;
  std::vector<FileIdentity> open_directories_;  // from the root down
};

}  // namespace

bool is_excluded(const std::vector<std::string>& patterns, std::string_view path, bool directory) {
  for (const std::string& given : patterns) {
    bool folders_only = false;
    const std::string_view pattern = pattern_body(given, folders_only);
    if (folders_only && !directory) {
      continue;
    }
    // The whole path, then each tail that starts at a component.
    for (std::string_view tail = path;;) {
      if (glob_matches(pattern, tail)) {
        return true;
      }
      const std::size_t slash = tail.find('/');
      if (slash == std::string_view::npos) {
        break;
      }
      tail.remove_prefix(slash + 1);
    }
  }
  return false;
}

std::uint32_t stored_mode(bool directory, bool owner_writable) {
  if (directory) {
    return 0755;
  }
  return owner_writable ? 0644 : 0444;
}

Result<std::vector<SourceEntry>> scan_source_tree(std::string_view root, const ScanOptions& options) {
  std::vector<ScannedItem> items;
  Walker walker(options, items);
  PELORUN_TRY(walker.walk_root(root));
  for (const ScannedItem& item : items) {
    PELORUN_TRY(check_name(item.entry));
  }
  // Byte order, so the archive does not depend on the locale or the system.
  std::ranges::sort(items, [](const ScannedItem& a, const ScannedItem& b) { return a.entry.path < b.entry.path; });
  // Refused here, before anything is written, rather than by the launcher
  // on the user's machine.
  WindowsEntryCheck windows_check;
  for (const ScannedItem& item : items) {
    const SourceEntry& entry = item.entry;
    windows_check.add(entry.path, entry.kind == SourceKind::symbolic_link
                                      ? std::optional<std::string_view>(entry.link_target)
                                      : std::nullopt);
  }
  if (!windows_check.faults().empty()) {
    return fail(ErrorKind::invalid_data,
                windows_check.describe("Cannot pack " + std::string(root) +
                                       ": the launcher could not unpack these entries on Windows:"));
  }

  std::map<FileIdentity, std::string> first_path;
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
