#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelorun {

// Threads that work for one owner until it stops them, with the lock, the
// signal and the stop flag they share with it. The owner keeps its own state
// under mutex() and waits or wakes on changed() (or on signals of its own).
class WorkerThreads {
 public:
  // `start_failure` begins the error a failed start gives; the system's
  // reason follows it.
  explicit WorkerThreads(std::string start_failure) : start_failure_(std::move(start_failure)) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { stop(); }

  // Runs `work` on a thread of its own.
  template <typename Work>
  [[nodiscard]] Status start(Work work) {
    try {
      threads_.emplace_back(std::move(work));
    } catch (const std::system_error& error) {
      return fail(ErrorKind::other, start_failure_ + error.what());
    }
    return {};
  }

  // Sets the stop flag under the lock, wakes every thread waiting on
  // changed(), and on whatever `wake_others` notifies, and waits for all of
  // them. The owner calls it before it frees what they use; later calls do
  // nothing.
  void stop(const std::function<void()>& wake_others = {});

  [[nodiscard]] std::mutex& mutex() { return mutex_; }
  [[nodiscard]] std::condition_variable& changed() { return changed_; }
  // Read under mutex().
  [[nodiscard]] bool stopping() const { return stopping_; }

 private:
  std::string start_failure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pelorun
