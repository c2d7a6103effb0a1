#include <cctype>

#include "base/os_error.h"

namespace pelorun {

namespace {

// What stands for an insert that the caller could not name.
constexpr std::string_view unnamed_insert = "the file";

}  // namespace

std::string fill_message_inserts(std::string_view message, std::string_view insert) {
  std::string filled;
  filled.reserve(message.size() + insert.size());
  std::size_t i = 0;
  while (i < message.size()) {
    const bool is_insert = message[i] == '%' && i + 1 < message.size() && message[i + 1] >= '1' &&
                           message[i + 1] <= '9';
    if (!is_insert) {
      filled += message[i++];
      continue;
    }
    // %1 to %99, optionally followed by a printf format between '!'s.
    i += 2;
    if (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i]))) {
      ++i;
    }
    if (i < message.size() && message[i] == '!') {
      const std::size_t end = message.find('!', i + 1);
      if (end != std::string_view::npos) {
        i = end + 1;
      }
    }
    if (!insert.empty()) {
      filled += insert;
    } else if (filled.empty()) {
      filled += "The file";
    } else {
      filled += unnamed_insert;
    }
  }
  return filled;
}

}  // namespace pelorun
