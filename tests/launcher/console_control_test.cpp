/*
 * Calls the console event handler directly, with no real console signal, in each stage of a
 * launch: nothing watched, unpacking, the application running, and its watch ended. TRUE means the
 * event was handled here, FALSE leaves it to the system's default. While unpacking, an event sets
 * a shared cancel flag; while the application runs, interrupts are swallowed and session endings
 * call the removal function. The two constructor times are the grace for a running application and
 * the hold after a close during unpacking.
 */
#include "launcher/main/console_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/file.h"

namespace pelorun {
namespace {

using std::chrono::milliseconds;

constexpr DWORD interrupts[] = {CTRL_C_EVENT, CTRL_BREAK_EVENT};
// Windows ends the process once a handler returns from one of these, so any cleaning up has to
// happen inside on_event.
constexpr DWORD endings[] = {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT};

// An event stands in for the application's process: both are waitable, and
// the test decides when it "ends".
KernelHandle make_process_stand_in(bool ended) {
  // Manual reset, so that it stays signalled after a wait, as the handle of an ended process does.
  return KernelHandle(CreateEventW(nullptr, TRUE, ended ? TRUE : FALSE, nullptr));
}

TEST(ConsoleControl, BeforeAnythingIsWatchedTheSystemDecides) {
  ConsoleControl control(milliseconds(0), milliseconds(0));
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    EXPECT_EQ(control.on_event(event), FALSE) << event;
  }
}

TEST(ConsoleControl, EveryEventWhileUnpackingCancels) {
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    ConsoleControl control(milliseconds(0), milliseconds(0));
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    control.watch_unpacking(cancel);
    EXPECT_EQ(control.on_event(event), TRUE);
    EXPECT_TRUE(cancel->load());
  }
}

TEST(ConsoleControl, ACloseWhileUnpackingHoldsTheProcessForTheMainThread) {
  ConsoleControl control(milliseconds(0), milliseconds(300));
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  control.watch_unpacking(cancel);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(control.on_event(CTRL_CLOSE_EVENT), TRUE);
  // The handler itself must block for the hold. The bound is 50 ms under the configured 300 to
  // tolerate a coarse timer.
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(250));
}

TEST(ConsoleControl, InterruptsWhileTheApplicationRunsAreIgnoredHere) {
  ConsoleControl control(milliseconds(0), milliseconds(0));
  const KernelHandle process = make_process_stand_in(false);
  int removals = 0;
  const std::function<void()> remove = [&removals] { ++removals; };
  control.watch_application(process.get(), remove);
  for (const DWORD event : interrupts) {
    EXPECT_EQ(control.on_event(event), TRUE) << event;
  }
  EXPECT_EQ(removals, 0);
  control.stop_watching_application();
}

TEST(ConsoleControl, TheEndOfTheSessionRemovesTheFolderAfterTheGrace) {
  const struct {
    const char* name;
    bool application_ended;
    milliseconds least_wait;  // the grace waited for an application that keeps running
  } cases[] = {
      {"the application ends at once", true, milliseconds(0)},
      {"the application keeps running", false, milliseconds(250)},
  };
  for (const auto& test : cases) {
    for (const DWORD event : endings) {
      SCOPED_TRACE(std::string(test.name) + ", event " + std::to_string(event));
      // The 300 ms grace is an upper limit: the row with an ended application may return at once,
      // the other has to use it up.
      ConsoleControl control(milliseconds(300), milliseconds(0));
      const KernelHandle process = make_process_stand_in(test.application_ended);
      int removals = 0;
      const std::function<void()> remove = [&removals] { ++removals; };
      control.watch_application(process.get(), remove);
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(control.on_event(event), TRUE);
      const auto waited = std::chrono::steady_clock::now() - before;
      EXPECT_EQ(removals, 1);
      EXPECT_GE(waited, test.least_wait);
      EXPECT_LT(waited, milliseconds(2000));
      control.stop_watching_application();
      // Once the application's wait is over, the system decides again.
      EXPECT_EQ(control.on_event(event), FALSE);
      // Still one: an ending that arrives after the watch has stopped must not remove the folder a
      // second time.
      EXPECT_EQ(removals, 1);
    }
  }
}

}  // namespace
}  // namespace pelorun
