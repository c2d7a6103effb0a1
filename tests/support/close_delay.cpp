/*
 * Delays, counts and, on request, fails file closes. ScopedCloseSeam puts its settings in one
 * process-wide state, and before_closing_file reads them there, or uses the environment's when
 * none are set. A mutex guards that state.
 */
#include "support/close_delay.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "unpack/close_seam.h"

namespace pelorun {

namespace {

struct SeamState {
  std::mutex mutex;
  std::optional<testing::CloseSeamSettings> settings;  // a test's, else the environment's
  testing::CloseCounts counts;
};

SeamState& seam_state() {
  static SeamState state;
  return state;
}

// The variable is read once, on first use, so later changes to it have no effect.
testing::CloseSeamSettings environment_settings() {
  static const testing::CloseSeamSettings settings = [] {
    testing::CloseSeamSettings read;
    if (const char* value = std::getenv("PELORUN_CLOSE_DELAY_MS")) {
      read.delay = std::chrono::milliseconds(std::strtol(value, nullptr, 10));
    }
    return read;
  }();
  return settings;
}

}  // namespace

Status before_closing_file(std::string_view path) {
  SeamState& state = seam_state();
  testing::CloseSeamSettings settings;
  {
    std::lock_guard lock(state.mutex);
    settings = state.settings.value_or(environment_settings());
    ++state.counts.begun;
  }
  // Sleeps without the lock, so closes on several threads can wait at the same time.
  if (settings.delay.count() > 0) {
    std::this_thread::sleep_for(settings.delay);
  }
  {
    std::lock_guard lock(state.mutex);
    ++state.counts.ended;
  }
  // With no separator, npos + 1 wraps to 0 and the whole path is the name.
  const std::string_view name = path.substr(path.find_last_of("/\\") + 1);
  if (!settings.failing_name.empty() && name == settings.failing_name) {
    return fail(ErrorKind::other, "the close failed on purpose");
  }
  return {};
}

namespace testing {

ScopedCloseSeam::ScopedCloseSeam(CloseSeamSettings settings) {
  SeamState& state = seam_state();
  std::lock_guard lock(state.mutex);
  state.settings = std::move(settings);
  state.counts = {};
}

ScopedCloseSeam::~ScopedCloseSeam() {
  SeamState& state = seam_state();
  std::lock_guard lock(state.mutex);
  // Goes back to the environment's settings, even inside another scope.
  state.settings.reset();
}

CloseCounts ScopedCloseSeam::counts() const {
  SeamState& state = seam_state();
  std::lock_guard lock(state.mutex);
  return state.counts;
}

}  // namespace testing

}  // namespace pelorun
