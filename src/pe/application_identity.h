#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pe/ico_file.h"

namespace pelorun {

// What an error calls each field of an identity. A caller with its own
// words for them (a command line's options) gives those.
struct IdentityFieldNames {
  std::string_view product_name = "the product name";
  std::string_view product_version = "the product version";
  std::string_view file_version = "the file version";
  std::string_view company = "the company";
  std::string_view description = "the description";
  std::string_view copyright = "the copyright notice";
  std::string_view original_filename = "the original file name";
};

// The application's own name, version and icon for the packed executable, so
// that Explorer, Task Manager, the elevation prompt and the progress window
// show them rather than the launcher's. Texts are UTF-8.
struct ApplicationIdentity {
  std::optional<std::string> icon_file{};  // an .ico file
  std::optional<std::string> product_name{};
  std::optional<std::string> product_version{};  // 1 to 4 numbers, X.Y.Z.W
  std::optional<std::string> file_version{};
  std::optional<std::string> company{};
  std::optional<std::string> description{};
  std::optional<std::string> copyright{};
  std::optional<std::string> original_filename{};
  IdentityFieldNames field_names{};
};

// The resources an identity stands for, made and checked before anything is
// written: the icon's images, when one is given, and the version resource.
struct IdentityResources {
  std::optional<IconFile> icon{};
  std::vector<std::byte> version{};
};

// Reads the icon and builds the version resource. A version missing on one
// side is taken from the other, and the description defaults to the product
// name, which is what Task Manager shows.
[[nodiscard]] Result<IdentityResources> make_identity_resources(const ApplicationIdentity& identity);

// `image` (a PE executable) with its version resource replaced and, with an
// icon, its icon group 1 and that group's icons; every other resource stays.
[[nodiscard]] Result<std::vector<std::byte>> apply_identity_resources(std::span<const std::byte> image,
                                                                      const IdentityResources& identity);

}  // namespace pelorun
