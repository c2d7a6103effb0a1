// Calls the launcher's own reader of the system's random source, which
// looks up ProcessPrng in bcryptprimitives.dll. The launcher reaches it only
// after several taken directory names, which a test cannot arrange; this
// program lets the DLL-planting test run that very code beside a planted
// copy of the library. Prints the value, or "none", and ends with 0.

#include <cinttypes>
#include <cstdio>

#include "temporary_directory/temporary_directory_internal.h"

int main() {
  if (const auto value = pelorun::read_system_random()) {
    std::printf("%016" PRIx64 "\n", *value);
  } else {
    std::printf("none\n");
  }
  return 0;
}
