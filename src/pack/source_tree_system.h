#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// The system calls of the source-tree walk, one file per platform. They read
// and report; what to do with an entry, and every text, is decided by the
// walk in source_tree.cpp. Their errors are the system's own, unless a
// function says otherwise.
namespace pelorun::source_system {

#ifdef _WIN32
// Junctions are followed as symbolic links are, so the texts say "link".
inline constexpr std::string_view link_noun = "link";
#else
inline constexpr std::string_view link_noun = "symbolic link";
#endif

// The device (volume) and file number: the same file has the same identity
// under every name.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// What the system tells of a file.
struct FileFacts {
  enum class Type { directory, regular_file, other };
  Type type = Type::other;
  bool writable = false;    // by the owner
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970
  FileIdentity identity;
};

// What an entry of a folder is, links not followed.
struct EntryLook {
  bool link = false;           // its facts are those of what a link leads to
  bool symbolic_link = false;  // --keep-symlinks stores it as a link
  // The entry's own facts (a link's own, where it is one), where looking at
  // it read them already.
  std::optional<FileFacts> own;
};

// A name in a folder; with its look where the listing tells it.
struct ListedEntry {
  std::string name;
  std::optional<EntryLook> look;
};

struct LinkFacts {
  std::string target;  // as the link stores it
  std::int64_t mtime = 0;
};

// The form of `root` the other calls take. Its errors are complete texts.
[[nodiscard]] Result<std::string> system_root(std::string_view root);

// The facts of what is at `path`, links followed.
[[nodiscard]] Result<FileFacts> read_followed(const std::string& path);

// The entries of a folder, without "." and "..", in no particular order.
[[nodiscard]] Result<std::vector<ListedEntry>> list_directory(const std::string& directory);

// What the entry `listed` at `path` is.
[[nodiscard]] Result<EntryLook> look_at(const std::string& path, const ListedEntry& listed);

// The symbolic link at `path`, whose look is `look`.
[[nodiscard]] Result<LinkFacts> read_symbolic_link(const std::string& path, const EntryLook& look);

}  // namespace pelorun::source_system
