#include "unpack/link_target.h"

#include <cstring>

#include "base/utf.h"
#include "base/windows_path.h"

namespace pelorun {

namespace {

constexpr std::uint32_t symbolic_link_flag_relative = 0x1;   // SYMLINK_FLAG_RELATIVE
constexpr std::uint32_t name_surrogate_bit = 0x20000000;      // IsReparseTagNameSurrogate

}  // namespace

LinkTarget relative_link_target(std::u16string_view text) {
  LinkTarget target;
  if (windows_path_prefix(utf16_to_wtf8(text)).kind != PathPrefixKind::none) {
    target.kind = LinkKind::elsewhere;
    return target;
  }
  target.kind = !text.empty() && is_windows_separator(text.front()) ? LinkKind::rooted : LinkKind::relative;
  // The system reads ".." in a link's target by its text, not by what the
  // components before it resolve to.
  for_each_windows_component(text, [&](std::u16string_view component) {
    if (component != u"..") {
      target.parts.emplace_back(component);
    } else if (target.parts.empty()) {
      ++target.up;
    } else {
      target.parts.pop_back();
    }
    return true;
  });
  return target;
}

LinkTarget absolute_link_target(std::u16string_view text) {
  LinkTarget target;
  target.kind = LinkKind::elsewhere;
  if (!text.starts_with(u"\\??\\")) {
    return target;
  }
  text.remove_prefix(4);
  const bool drive = starts_with_drive(text) && (text.size() == 2 || text[2] == u'\\');
  if (!drive) {
    return target;
  }
  target.kind = LinkKind::absolute;
  target.root = extended_length_form(text.substr(0, 2));
  // ".." above the root stays at the root, as the system reads a path.
  for_each_windows_component(text.substr(2), [&](std::u16string_view component) {
    if (component != u"..") {
      target.parts.emplace_back(component);
    } else if (!target.parts.empty()) {
      target.parts.pop_back();
    }
    return true;
  });
  return target;
}

std::optional<LinkTarget> parse_reparse_data(std::span<const unsigned char> data) {
  const auto read16 = [&](std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, data.data() + at, sizeof value);
    return value;
  };
  const auto read32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, data.data() + at, sizeof value);
    return value;
  };
  if (data.size() < 8) {
    return std::nullopt;
  }
  // REPARSE_DATA_BUFFER: tag, lengths, then the names' offsets and lengths;
  // a symbolic link has a flags word before its names.
  const std::uint32_t tag = read32(0);
  std::size_t names = 0;
  bool relative = false;
  if (tag == reparse_tag_symbolic_link && data.size() >= 20) {
    relative = (read32(16) & symbolic_link_flag_relative) != 0;
    names = 20;
  } else if (tag == reparse_tag_mount_point && data.size() >= 16) {
    names = 16;
  } else if (tag == reparse_tag_symbolic_link || tag == reparse_tag_mount_point) {
    return std::nullopt;
  } else {
    LinkTarget target;
    target.kind = (tag & name_surrogate_bit) != 0 ? LinkKind::elsewhere : LinkKind::none;
    return target;
  }
  // The substitute name: what the system itself follows.
  const std::size_t offset = read16(8);
  const std::size_t length = read16(10);
  if (offset % 2 != 0 || length % 2 != 0 || names + offset + length > data.size()) {
    return std::nullopt;
  }
  std::u16string name(length / 2, u'\0');
  std::memcpy(name.data(), data.data() + names + offset, length);
  return relative ? relative_link_target(name) : absolute_link_target(name);
}

}  // namespace pelorun
