// The resource tree of a launcher template, read and rewritten as the packer
// does. The input is a PE image. A tree the reader accepts must survive a
// rewrite: the image written has headers that parse and a true checksum,
// reads back with the resources given (one per type, name and language: the
// last of those given), and rewriting it with what it holds changes no byte.
// The packer's own change, a version resource and an icon group, must read
// back as written.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/little_endian.h"
#include "fuzz_support.h"
#include "pe/application_identity.h"
#include "pe/pe_image.h"
#include "pe/pe_resources.h"
#include "pe/version_info.h"

namespace pelorun::fuzzing {
namespace {

// std::tie holds references, so the key is valid only while the resource lives. The tuple compares
// type, then name, then language, which gives both the identity and the sort order used below.
auto key_of(const Resource& resource) { return std::tie(resource.type, resource.name, resource.language); }

bool same_resource(const Resource& a, const Resource& b) {
  return key_of(a) == key_of(b) && a.code_page == b.code_page && a.data == b.data;
}

// The resources a tree written from `resources` holds, in the tree's order.
std::vector<Resource> as_written(const std::vector<Resource>& resources) {
  std::vector<Resource> sorted = resources;
  // The sort must be stable: equal keys keep the order they were given in, so overwriting
  // kept.back() leaves the last one given. Resources A=1, B=2, A=3 sort to A=1, A=3, B=2 and
  // become A=3, B=2.
  std::ranges::stable_sort(sorted, [](const Resource& a, const Resource& b) { return key_of(a) < key_of(b); });
  std::vector<Resource> kept;
  for (Resource& resource : sorted) {
    if (!kept.empty() && key_of(kept.back()) == key_of(resource)) {
      kept.back() = std::move(resource);
    } else {
      kept.push_back(std::move(resource));
    }
  }
  return kept;
}

void check_same_resources(const std::vector<Resource>& actual, const std::vector<Resource>& expected,
                          std::string_view what) {
  // Equal counts keep expected[i] in range below. The comparison goes by position, so the order
  // has to match too.
  check(actual.size() == expected.size(), what,
        std::to_string(actual.size()) + " resources instead of " + std::to_string(expected.size()));
  for (std::size_t i = 0; i < actual.size(); ++i) {
    check(same_resource(actual[i], expected[i]), what, "resource " + std::to_string(i + 1) + " differs");
  }
}

// Headers that parse, a checksum that is the file's, and resources that read.
std::vector<Resource> check_written_image(std::span<const std::byte> image) {
  const auto headers = parse_pe_image(image);
  check(headers.has_value(), "a written image's headers do not parse", headers ? "" : headers.error().text());
  // The PE checksum leaves out its own four bytes, so the sum has to know where that field lies
  // before the image is added.
  PeChecksum checksum(headers->checksum_offset);
  checksum.add(image);
  check(read_le32(image, headers->checksum_offset) == checksum.value(), "a written image's checksum is wrong");
  auto resources = read_resources(image);
  check(resources.has_value(), "a written image's resources do not read back",
        resources ? "" : resources.error().text());
  return std::move(*resources);
}

// Built on the first call and kept, so each input gets the same change and the expected bytes can
// be looked up here afterwards.
const IdentityResources& identity() {
  static const IdentityResources resources = [] {
    IdentityResources made;
    VersionInfo info{.file_version = {1, 2, 3, 4}, .product_version = {5, 6, 7, 8}, .strings = {{"ProductName", "P"}}};
    auto version = build_version_resource(info);
    check(version.has_value(), "the version resource of the packer's change cannot be built");
    made.version = std::move(*version);
    IconImage image{.width = 16, .height = 16, .color_count = 0, .planes = 1, .bit_count = 32, .png = false,
                    .data = std::vector<std::byte>(40, std::byte{0x5A})};
    made.icon = IconFile{.images = {std::move(image)}};
    return made;
  }();
  return resources;
}

// The pointer leads into the vector passed in and must not outlive it. Language is ignored, so the
// first match in the vector's order is returned; null means there is none.
const Resource* find_resource(const std::vector<Resource>& resources, std::uint16_t type, std::uint16_t name) {
  const auto found = std::ranges::find_if(
      resources, [&](const Resource& r) { return r.type.is_number(type) && r.name.is_number(name); });
  return found == resources.end() ? nullptr : &*found;
}

void check_identity_applied(std::span<const std::byte> input) {
  const auto applied = apply_identity_resources(input, identity());
  if (!applied) {
    check(!applied.error().text().empty(), "a refusal without a text");
    return;
  }
  const std::vector<Resource> resources = check_written_image(*applied);
  // Counts across all names and languages, so a version resource left over from the input under
  // another name is caught, which the lookup by name 1 would miss.
  const auto versions = std::ranges::count_if(resources, [](const Resource& r) {
    return r.type.is_number(resource_type_version);
  });
  check(versions == 1, "not exactly one version resource after the packer's change");
  const Resource* version = find_resource(resources, resource_type_version, 1);
  check(version != nullptr && version->data == identity().version, "the version resource is not the one given");
  const Resource* group = find_resource(resources, resource_type_group_icon, 1);
  // An icon group is a 6-byte header with the image count at offset 4, then 14 bytes per image, so
  // one image makes 20 bytes. This must pass before the icon's id is read at offset 12 of the
  // entry, byte 18 of the data.
  check(group != nullptr && group->data.size() == 6 + 14 && read_le16(group->data, 4) == 1,
        "icon group 1 does not list the one image given");
  const Resource* icon = find_resource(resources, resource_type_icon, read_le16(group->data, 6 + 12));
  check(icon != nullptr && icon->data == identity().icon->images[0].data, "the group's icon is not the image given");
}

void check_resources(std::span<const std::byte> input) {
  const auto resources = read_resources(input);
  if (!resources) {
    check(!resources.error().text().empty(), "a refusal without a text");
    return;
  }
  std::uint64_t data_bytes = 0;
  for (const Resource& resource : *resources) {
    data_bytes += resource.data.size();
  }
  // The limit is on the sum, so it also fails when entries share data: three that each return the
  // same 400 bytes of a 1000-byte file total 1200.
  check(data_bytes <= input.size(), "the resources hold more bytes than the file");

  const auto rewritten = replace_resources(input, *resources);
  if (!rewritten) {
    check(!rewritten.error().text().empty(), "a refusal without a text");
    return;
  }
  const std::vector<Resource> read_back = check_written_image(*rewritten);
  check_same_resources(read_back, as_written(*resources), "the rewritten image holds other resources");

  // The first rewrite may reorder resources and drop duplicates, but its result must be a fixed
  // point: from here on a refusal or a changed byte is a failure.
  const auto again = replace_resources(*rewritten, read_back);
  check(again.has_value(), "an image written here cannot be rewritten", again ? "" : again.error().text());
  check(*again == *rewritten, "rewriting a written image with its own resources changed it");

  // Starts again from the input, so the packer's change is also tried on a tree that no rewrite
  // has put in order. Inputs whose rewrite was refused do not get here.
  check_identity_applied(input);
}

}  // namespace
}  // namespace pelorun::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorun::fuzzing::check_resources(pelorun::fuzzing::as_bytes(data, size));
  return 0;
}
