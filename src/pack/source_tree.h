#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorun {

enum class SourceKind { directory, regular_file, hard_link, symbolic_link };

// One entry of the input folder as it goes into the archive.
struct SourceEntry {
  std::string path;  // relative, UTF-8, '/' between components, no trailing '/'
  SourceKind kind = SourceKind::regular_file;
  std::uint64_t size = 0;  // regular files
  // stored_mode; 0777 for symbolic links.
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
  // Hard link: the path of the entry holding the data. Symbolic link: the
  // target as the link stores it.
  std::string link_target;
  // Where the system finds a regular file's data.
  std::string system_path;
};

struct ScanOptions {
  // Store symbolic links as links; otherwise each is stored as what it
  // points to.
  bool keep_symlinks = false;
  // Entries to leave out, as `tar --exclude` does: a pattern matches an
  // entry when it matches its path relative to the root or any tail of that
  // path that starts at a component (so "*.log" and "cache" match at any
  // depth, "build/tmp" below any folder). A left-out folder is not read at
  // all. A pattern ending in '/' matches folders only.
  std::vector<std::string> exclude = {};
  // Polled once per folder; true stops the walk with an `interrupted` error.
  std::function<bool()> stop_requested = {};
};

// Whether `path` (relative, '/' between components) is left out by one of
// `patterns`; `directory` tells whether it is a folder.
[[nodiscard]] bool is_excluded(const std::vector<std::string>& patterns, std::string_view path, bool directory);

// The mode an entry is stored with: 0755 for folders, 0644 for files, 0444
// for files the owner may not write. Execute bits and group or other
// permissions are not kept: the launcher uses only the read-only bit, and
// Windows has no execute bit, so the same folder gives the same bytes from
// either system.
[[nodiscard]] std::uint32_t stored_mode(bool directory, bool owner_writable);

// Every entry below `root` (not `root` itself), sorted by path. Fails,
// naming each of them, when entries would not unpack on Windows. Files met
// more than once (hard links, or links followed to a file of the tree) are
// stored once: the first path holds the data, the others are hard links to
// it.
[[nodiscard]] Result<std::vector<SourceEntry>> scan_source_tree(std::string_view root,
                                                                 const ScanOptions& options);

}  // namespace pelorun
