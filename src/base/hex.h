#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace pelorun {

// `bytes` as lowercase hexadecimal digits, two per byte.
[[nodiscard]] inline std::string lower_hex_text(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::byte byte : bytes) {
    text += digits[std::to_integer<unsigned>(byte) >> 4];
    text += digits[std::to_integer<unsigned>(byte) & 0xF];
  }
  return text;
}

// The value of one hexadecimal digit, either case; -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace pelorun
