#include "base/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pelorun {
namespace {

// Threads asleep on the shared signal, and one on a signal of the owner's
// own, all wake on stop() and are joined by it.
TEST(WorkerThreads, StopWakesEveryWaiterAndJoinsThem) {
  std::atomic<int> finished = 0;
  std::condition_variable own_signal;
  {
    WorkerThreads workers("failed to start a test thread: ");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(workers.start([&] {
                           std::unique_lock lock(workers.mutex());
                           workers.changed().wait(lock, [&] { return workers.stopping(); });
                           ++finished;
                         })
                      .has_value());
    }
    ASSERT_TRUE(workers.start([&] {
                         std::unique_lock lock(workers.mutex());
                         own_signal.wait(lock, [&] { return workers.stopping(); });
                         ++finished;
                       })
                    .has_value());
    workers.stop([&] { own_signal.notify_all(); });
    EXPECT_EQ(finished, 3);
    workers.stop();  // a second stop does nothing
  }
  EXPECT_EQ(finished, 3);
}

// Threads that were never stopped by hand are stopped with their owner.
TEST(WorkerThreads, StopsWhenDestroyed) {
  std::atomic<bool> saw_stop = false;
  {
    WorkerThreads workers("failed to start a test thread: ");
    ASSERT_TRUE(workers.start([&] {
                         std::unique_lock lock(workers.mutex());
                         workers.changed().wait(lock, [&] { return workers.stopping(); });
                         saw_stop = true;
                       })
                    .has_value());
  }
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace pelorun
