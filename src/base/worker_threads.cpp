/*
 * Shuts the threads down, joining with the mutex released because waking workers need it to read
 * the flag.
 */
#include "base/worker_threads.h"

namespace pelorun {

void WorkerThreads::stop(const std::function<void()>& wake_others) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (wake_others) {
    wake_others();
  }
  for (std::thread& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  threads_.clear();
}

}  // namespace pelorun
