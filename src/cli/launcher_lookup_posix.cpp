#include <cstdlib>

#include "cli/launcher_lookup.h"

namespace pelorun {

std::string read_launcher_environment_variable() {
  const char* value = std::getenv(std::string(launcher_environment_variable).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace pelorun
