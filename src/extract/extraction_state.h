#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "temporary_directory/temporary_directory.h"

namespace pelorun {

// The slot in which a successful worker leaves the extracted directory for
// the main thread. Whoever takes the handle out owns the directory.
class ExtractedDirectorySlot {
 public:
  void put(TemporaryDirectory directory);
  [[nodiscard]] std::optional<TemporaryDirectory> take();

 private:
  std::mutex mutex_;
  std::optional<TemporaryDirectory> directory_;
};

// What passes between the extraction worker and the main thread: four cells,
// each shared on its own, so every party holds only the ones it uses and a
// cell lives as long as its last holder.
//
// Orderings: `bytes_done` only feeds the display (relaxed adds and loads);
// `finished` and `cancel_requested` are stored with release and loaded with
// acquire. The worker fills `extracted_dir` and releases its lock before it
// stores `finished`, so whoever sees `finished` finds the directory there.
struct ExtractionState {
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_done;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::shared_ptr<ExtractedDirectorySlot> extracted_dir;

  // Fresh cells: 0, false, false and an empty slot.
  [[nodiscard]] static ExtractionState create();
};

}  // namespace pelorun
