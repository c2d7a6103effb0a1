/*
 * Checks how the placeholders in system messages, such as %1, are filled in. The table drives
 * fill_message_inserts() with fixed texts on every platform; on Windows a second test takes a real
 * system message through system_message() and os_error().
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "base/win32.h"
#endif

namespace pelorun {
namespace {

// An empty insert reads as "the file", capitalised at the start of the message. A format such as
// !s! goes with its number, each number gets the same insert, and a % without digits stays.
TEST(SystemMessage, InsertsAreFilled) {
  const struct {
    const char* name;
    const char* message;
    const char* insert;
    const char* filled;
  } cases[] = {
      {"named", "Bad EXE format for %1.", "C:\\app.exe", "Bad EXE format for C:\\app.exe."},
      {"unnamed", "Bad EXE format for %1.", "", "Bad EXE format for the file."},
      {"unnamed, first", "%1 is not a valid Win32 application.", "", "The file is not a valid Win32 application."},
      {"two of them, with a format", "%1 cannot run %2!s!.", "x", "x cannot run x."},
      {"two digits", "see %12 here", "x", "see x here"},
      {"no insert", "Access is denied.", "x", "Access is denied."},
      {"a percent sign that is no insert", "100% done %", "x", "100% done %"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(fill_message_inserts(test.message, test.insert), test.filled) << test.name;
  }
}

#ifdef _WIN32
// The system's own text for ERROR_BAD_EXE_FORMAT has an insert.
TEST(SystemMessage, BadExeFormatNamesTheFile) {
  const std::string named = system_message(ERROR_BAD_EXE_FORMAT, "C:\\apps\\tool.exe");
  EXPECT_NE(named.find("C:\\apps\\tool.exe"), std::string::npos) << named;
  EXPECT_EQ(named.find('%'), std::string::npos) << named;
  // os_error() is given no name here, so the placeholder still has to be filled.
  const std::string unnamed = os_error(ERROR_BAD_EXE_FORMAT).text();
  EXPECT_EQ(unnamed.find('%'), std::string::npos) << unnamed;
  EXPECT_NE(unnamed.find("(os error 193)"), std::string::npos) << unnamed;
}
#endif

}  // namespace
}  // namespace pelorun
