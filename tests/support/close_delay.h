#pragma once

// The tests' side of the unpacker's closing seam (unpack/close_seam.h):
// every file close waits a set time first, as a real-time scanner makes it
// on Windows, and a chosen file's close fails. Programs built with this
// file (the unit tests, and the bench's packer and launcher) take the delay
// from PELORUN_CLOSE_DELAY_MS unless a test sets one.

#include <chrono>
#include <string>

namespace pelorun::testing {

struct CloseSeamSettings {
  std::chrono::milliseconds delay{0};
  // The file of this name, in any folder, fails to close ("" for none).
  std::string failing_name;
};

// Closes seen by the seam since the settings were last made.
struct CloseCounts {
  int begun = 0;
  int ended = 0;  // the seam's wait over; the close itself follows at once
};

// Settings for the life of one test; the environment's again afterwards.
class ScopedCloseSeam {
 public:
  explicit ScopedCloseSeam(CloseSeamSettings settings);
  ~ScopedCloseSeam();
  ScopedCloseSeam(const ScopedCloseSeam&) = delete;
  ScopedCloseSeam& operator=(const ScopedCloseSeam&) = delete;

  [[nodiscard]] CloseCounts counts() const;
};

}  // namespace pelorun::testing
