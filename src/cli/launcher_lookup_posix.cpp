/*
 * Returns the variable's bytes as getenv gives them, with unset read as empty.
 */
#include <cstdlib>

#include "cli/launcher_lookup.h"

namespace pelorun {

std::string read_launcher_environment_variable(std::string_view name) {
  // The copy supplies the terminating null that a string_view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace pelorun
