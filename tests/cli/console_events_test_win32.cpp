#include <gtest/gtest.h>

#include <string>

#include "base/utf.h"
#include "base/win32.h"
#include "cli/console.h"
#include "pack/file_system.h"
#include "support/scratch_directory.h"

namespace pelorun {
namespace {

bool exists(const std::string& path) { return GetFileAttributesW(widen_lossy(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// The system ends the process once the handler of a close, logoff or
// shutdown event returns, so the handler itself deletes what pack was
// writing (it goes with the last handle), unless pack is already moving its
// finished files into place.
TEST(ConsoleEvents, EndingTheSessionDeletesThePartialFilesUntilCommitting) {
  const struct {
    const char* name;
    unsigned long event;
    bool committing;
    bool deleted;
  } cases[] = {
      {"console_closed", CTRL_CLOSE_EVENT, false, true},
      {"logoff", CTRL_LOGOFF_EVENT, false, true},
      {"shutdown", CTRL_SHUTDOWN_EVENT, false, true},
      {"console_closed_while_committing", CTRL_CLOSE_EVENT, true, false},
  };
  const std::unique_ptr<Console> console = standard_console();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScratchDirectory scratch;
    const std::string partial = scratch.file("partial");
    // Open as pack's partial files are (see the next test).
    const HANDLE file = CreateFileW(widen_lossy(partial).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    console->remove_on_interrupt(partial);
    if (c.committing) {
      console->keep_partial_files();
    }

    // FALSE: the system goes on and ends the process.
    EXPECT_FALSE(handle_console_event(c.event));
    CloseHandle(file);
    EXPECT_EQ(exists(partial), !c.deleted);
    console->keep_partial_files();  // the next case records its own
  }
}

// The handler can delete a partial file only because pack writes it with
// delete sharing.
TEST(ConsoleEvents, PacksPartialFilesCanBeDeletedWhileOpen) {
  const testing::ScratchDirectory scratch;
  Result<PendingFile> pending = PendingFile::create(scratch.file("app.exe"));
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_TRUE(DeleteFileW(widen_lossy(pending->temporary_path()).c_str())) << GetLastError();
}

}  // namespace
}  // namespace pelorun
