#pragma once

// Where a Windows symbolic link or junction leads, read from the reparse
// data the system returns for it. Pure data handling, so that it is tested
// on every system (Wine makes no links at all).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorun {

enum class LinkKind {
  none,       // not a link: the system opens it in place
  relative,   // from the link's directory, `up` levels above it
  rooted,     // from the root of the link's volume
  absolute,   // from `root`
  elsewhere,  // a network share, a device, a volume by name, an unknown redirect
};

struct LinkTarget {
  LinkKind kind = LinkKind::none;
  std::u16string root;  // for absolute targets, in extended-length form: \\?\C:
  std::size_t up = 0;
  std::vector<std::u16string> parts;

  friend bool operator==(const LinkTarget&, const LinkTarget&) = default;
};

inline constexpr std::uint32_t reparse_tag_symbolic_link = 0xA000000C;  // IO_REPARSE_TAG_SYMLINK
inline constexpr std::uint32_t reparse_tag_mount_point = 0xA0000003;    // IO_REPARSE_TAG_MOUNT_POINT

// A symbolic link's target marked relative: read by its text, ".." included,
// from the link's directory (or its volume's root when it starts with a
// separator). Any path prefix makes it elsewhere.
[[nodiscard]] LinkTarget relative_link_target(std::u16string_view text);

// An absolute target as the system stores it: `\??\C:\...` is a local path;
// every other NT path (`\??\UNC\...`, `\??\Volume{...}`, devices) is
// elsewhere and never opened.
[[nodiscard]] LinkTarget absolute_link_target(std::u16string_view text);

// The target in a REPARSE_DATA_BUFFER. Tags other than symbolic links and
// junctions are none, or elsewhere when they name another file (name
// surrogates). Nothing when the data is malformed.
[[nodiscard]] std::optional<LinkTarget> parse_reparse_data(std::span<const unsigned char> data);

}  // namespace pelorun
