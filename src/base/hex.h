#pragma once

namespace pelorun {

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
