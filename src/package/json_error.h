#pragma once

#include <cstdint>
#include <string>

namespace pelorun {

// Why a JSON text was refused, and where. Lines count from 1; the column
// counts bytes from the start of the line, 0 standing for the position before
// the line's first byte.
struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "{message} at line {line} column {column}"
  [[nodiscard]] std::string display_text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

}  // namespace pelorun
