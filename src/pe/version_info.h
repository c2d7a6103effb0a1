#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorun {

// A four-part version number, as a version resource's fixed part holds it.
using FourPartVersion = std::array<std::uint16_t, 4>;

// "X", "X.Y", "X.Y.Z" or "X.Y.Z.W", each a decimal number from 0 to 65535;
// missing parts are zero. `field` names the source in the error text.
[[nodiscard]] Result<FourPartVersion> parse_four_part_version(std::string_view field, std::string_view text);

// "X.Y.Z.W".
[[nodiscard]] std::string format_four_part_version(const FourPartVersion& version);

// What a version resource says about a program. Texts are UTF-8; an empty
// optional leaves the string out.
struct VersionInfo {
  FourPartVersion file_version{};
  FourPartVersion product_version{};
  // Name and value, in order, for the string table in US English, Unicode.
  std::vector<std::pair<std::string, std::string>> strings;
};

// The VS_VERSIONINFO resource: the fixed file info (an application for
// Windows NT), one string table in language 0409 code page 04B0 and the
// matching translation.
[[nodiscard]] Result<std::vector<std::byte>> build_version_resource(const VersionInfo& info);

}  // namespace pelorun
