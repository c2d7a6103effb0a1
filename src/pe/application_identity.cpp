/*
 * Gives an executable image the application's version details and icon in two phases.
 * make_identity_resources works from the caller's texts and the icon file alone, so bad input is
 * refused before an image is involved. apply_identity_resources then reads the image's resources
 * into a list, edits that list and has the image rebuilt from it, giving each replacement the
 * language of the entry it replaces.
 */
#include "pe/application_identity.h"

#include <algorithm>
#include <set>

#include "base/utf.h"
#include "base/little_endian.h"
#include "pe/pe_resources.h"
#include "pe/version_info.h"

namespace pelorun {

namespace {

// The launcher's icon: the first icon group, which Explorer shows.
constexpr std::uint16_t icon_group_id = 1;
constexpr std::uint16_t version_id = 1;  // VS_VERSION_INFO
constexpr std::uint16_t language_neutral = 0;

// GRPICONDIR: reserved, type (1), count; then per image a 14-byte
// GRPICONDIRENTRY: an ICONDIRENTRY whose image offset is replaced by the
// RT_ICON resource's 16-bit id.
constexpr std::size_t group_header_size = 6;
constexpr std::size_t group_entry_size = 14;

Status check_text(std::string_view field, const std::optional<std::string>& text) {
  if (text && !is_valid_utf8(*text)) {
    return fail(ErrorKind::invalid_input, std::string(field) + " is not valid UTF-8: " + utf8_lossy(*text));
  }
  return {};
}

// The RT_ICON ids a group lists; a damaged group lists none.
std::set<std::uint16_t> icons_of_group(std::span<const std::byte> group) {
  std::set<std::uint16_t> ids;
  if (group.size() < group_header_size) {
    return ids;
  }
  const std::size_t count = read_le16(group, 4);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t entry = group_header_size + index * group_entry_size;
    // The data's size bounds the count: a 34-byte group that claims three images has room for (34
    // - 6) / 14 = 2, so the loop stops there and keeps the ids already read.
    if (entry + group_entry_size > group.size()) {
      break;
    }
    ids.insert(read_le16(group, entry + 12));
  }
  return ids;
}

// Takes the language of the first match, or neutral when there is none. Callers have to ask before
// they erase the old entries, or the language would be lost.
std::uint16_t language_of(const std::vector<Resource>& resources, std::uint16_t type, std::uint16_t id) {
  const auto found = std::ranges::find_if(
      resources, [&](const Resource& r) { return r.type.is_number(type) && r.name.is_number(id); });
  return found == resources.end() ? language_neutral : found->language;
}

Status replace_icon(std::vector<Resource>& resources, const IconFile& icon) {
  const std::uint16_t language = language_of(resources, resource_type_group_icon, icon_group_id);
  // A group holds only ids; the pictures are separate RT_ICON resources. The ids are gathered,
  // from the group in every language, before the erase, which needs them to find the old pictures.
  std::set<std::uint16_t> replaced;
  for (const Resource& resource : resources) {
    if (resource.type.is_number(resource_type_group_icon) && resource.name.is_number(icon_group_id)) {
      replaced.merge(icons_of_group(resource.data));
    }
  }
  std::erase_if(resources, [&](const Resource& r) {
    if (r.type.is_number(resource_type_group_icon)) {
      return r.name.is_number(icon_group_id);
    }
    return r.type.is_number(resource_type_icon) && std::holds_alternative<std::uint16_t>(r.name.value) &&
           replaced.contains(std::get<std::uint16_t>(r.name.value));
  });

  // Icons of other groups keep their ids; the new ones follow the highest.
  std::uint32_t next_id = 1;
  // This runs after the erase, so the ids just freed no longer count: if icons 4 and 9 remain, the
  // new images start at 10, and if none remain, at 1. next_id is 32 bits wide because a remaining
  // icon 65535 makes it 65536.
  for (const Resource& resource : resources) {
    if (resource.type.is_number(resource_type_icon) && std::holds_alternative<std::uint16_t>(resource.name.value)) {
      next_id = std::max<std::uint32_t>(next_id, std::get<std::uint16_t>(resource.name.value) + 1u);
    }
  }
  // The last id used is next_id + count - 1 and must fit 16 bits. From 65534, two images take
  // 65534 and 65535 and the sum is exactly 0x10000, which passes; three images are refused.
  if (next_id + icon.images.size() > 0x10000) {
    return fail(ErrorKind::invalid_data, "the launcher has no free icon ids left");
  }

  Resource group{.type = ResourceId::number(resource_type_group_icon),
                 .name = ResourceId::number(icon_group_id),
                 .language = language,
                 .data = {}};
  append_le16(group.data, 0);
  append_le16(group.data, 1);
  append_le16(group.data, static_cast<std::uint16_t>(icon.images.size()));
  for (const IconImage& image : icon.images) {
    // The same id goes into the group's entry and names the RT_ICON resource; that match is all
    // that ties the two together.
    const auto id = static_cast<std::uint16_t>(next_id++);
    // 256 pixels is written as 0, as in the .ico file.
    group.data.push_back(static_cast<std::byte>(image.width & 0xFF));
    group.data.push_back(static_cast<std::byte>(image.height & 0xFF));
    group.data.push_back(static_cast<std::byte>(image.color_count));
    group.data.push_back(std::byte{0});
    append_le16(group.data, image.planes);
    append_le16(group.data, image.bit_count);
    append_le32(group.data, static_cast<std::uint32_t>(image.data.size()));
    append_le16(group.data, id);
    resources.push_back(Resource{.type = ResourceId::number(resource_type_icon),
                                 .name = ResourceId::number(id),
                                 .language = language,
                                 .data = image.data});
  }
  resources.push_back(std::move(group));
  return {};
}

}  // namespace

Result<IdentityResources> make_identity_resources(const ApplicationIdentity& identity) {
  const IdentityFieldNames& names = identity.field_names;
  PELORUN_TRY(check_text(names.product_name, identity.product_name));
  PELORUN_TRY(check_text(names.company, identity.company));
  PELORUN_TRY(check_text(names.description, identity.description));
  PELORUN_TRY(check_text(names.copyright, identity.copyright));
  PELORUN_TRY(check_text(names.original_filename, identity.original_filename));

  std::optional<FourPartVersion> file_version;
  std::optional<FourPartVersion> product_version;
  if (identity.file_version) {
    PELORUN_TRY_ASSIGN(file_version, parse_four_part_version(names.file_version, *identity.file_version));
  }
  if (identity.product_version) {
    PELORUN_TRY_ASSIGN(product_version, parse_four_part_version(names.product_version, *identity.product_version));
  }
  // After both steps the versions are either both set or both empty. With only a product version
  // of 2.1, the first step copies it to the file version and the second does nothing; with only a
  // file version, the second does the copying.
  if (!file_version) {
    file_version = product_version;
  }
  if (!product_version) {
    product_version = file_version;
  }

  VersionInfo info;
  const auto add = [&](std::string name, const std::optional<std::string>& value) {
    if (value) {
      info.strings.emplace_back(std::move(name), *value);
    }
  };
  add("CompanyName", identity.company);
  add("FileDescription", identity.description ? identity.description : identity.product_name);
  if (file_version) {
    info.file_version = *file_version;
    add("FileVersion", format_four_part_version(*file_version));
  }
  add("LegalCopyright", identity.copyright);
  add("OriginalFilename", identity.original_filename);
  add("ProductName", identity.product_name);
  if (product_version) {
    info.product_version = *product_version;
    add("ProductVersion", format_four_part_version(*product_version));
  }

  IdentityResources resources;
  // Built even when no field is set, because apply_identity_resources puts this data in
  // unconditionally.
  PELORUN_TRY_ASSIGN(resources.version, build_version_resource(info));
  if (identity.icon_file) {
    PELORUN_TRY_ASSIGN(resources.icon, read_icon_file(*identity.icon_file));
  }
  return resources;
}

Result<std::vector<std::byte>> apply_identity_resources(std::span<const std::byte> image,
                                                        const IdentityResources& identity) {
  // All edits are made to this list, so a failure in replace_icon, even after it has erased
  // entries, leaves the caller's image as it was.
  PELORUN_TRY_ASSIGN(std::vector<Resource> resources, read_resources(image));
  if (identity.icon) {
    PELORUN_TRY(replace_icon(resources, *identity.icon));
  }
  const std::uint16_t language = language_of(resources, resource_type_version, version_id);
  // Every version resource goes, whatever its id or language, so that the new one is the only one
  // left.
  std::erase_if(resources, [](const Resource& r) { return r.type.is_number(resource_type_version); });
  resources.push_back(Resource{.type = ResourceId::number(resource_type_version),
                               .name = ResourceId::number(version_id),
                               .language = language,
                               .data = identity.version});
  return replace_resources(image, resources);
}

}  // namespace pelorun
