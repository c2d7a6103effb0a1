/*
 * Allocates the cells that the extraction worker and the main thread share, and hands the
 * extracted directory from one to the other under a mutex.
 */
#include "extract/extraction_state.h"

#include <utility>

namespace pelorun {

void ExtractedDirectorySlot::put(TemporaryDirectory directory) {
  const std::lock_guard lock(mutex_);
  directory_.emplace(std::move(directory));
}

std::optional<TemporaryDirectory> ExtractedDirectorySlot::take() {
  const std::lock_guard lock(mutex_);
  // exchange leaves the slot empty, whereas moving from the optional would leave it engaged; a
  // second take() therefore yields nothing.
  return std::exchange(directory_, std::nullopt);
}

ExtractionState ExtractionState::create() {
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);
  return ExtractionState{
      .bytes_done = std::make_shared<std::atomic<std::uint64_t>>(0),
      .finished = std::make_shared<std::atomic<bool>>(false),
      .cancel_requested = std::make_shared<std::atomic<bool>>(false),
      .extracted_dir = std::make_shared<ExtractedDirectorySlot>(),
  };
}

}  // namespace pelorun
