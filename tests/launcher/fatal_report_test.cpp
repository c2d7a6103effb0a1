/*
 * Redirects the process's standard error to a scratch file, lets the fatal error report write
 * there, and compares the text. One environment variable chooses between a backtrace and a note on
 * how to get one.
 */
#include "launcher/main/fatal_report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/win32.h"
#include "support/scratch_directory.h"

namespace pelorun {
namespace {

// The report as written to the standard error stream, captured in a file.
std::string capture_report(const wchar_t* backtrace_value) {
  const testing::ScratchDirectory scratch;
  const std::wstring path = (scratch.path() / "stderr.txt").wstring();
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  // The handle and the variable belong to the whole process, so both are changed just around the
  // call. The saved handle goes back before the file is closed, or standard error would name a
  // closed handle.
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, file);
  SetEnvironmentVariableW(backtrace_variable, backtrace_value);
  report_fatal_error("failed to spawn thread: Not enough memory resources are available. (os error 8)");
  SetStdHandle(STD_ERROR_HANDLE, saved);
  SetEnvironmentVariableW(backtrace_variable, nullptr);
  CloseHandle(file);
  return testing::read_file(scratch.path() / "stderr.txt");
}

TEST(FatalReport, ShowsABacktraceWithModuleOffsetsWhenTheVariableIsOne) {
  const std::string report = capture_report(L"1");
  EXPECT_TRUE(report.starts_with(
      "fatal error: failed to spawn thread: Not enough memory resources are available. (os error 8)\n"
      "stack backtrace:\n"))
      << report;
  // The first frame is the caller, inside this test program.
  EXPECT_TRUE(std::regex_search(report, std::regex("\n   0: pelorun_launcher_tests\\.exe\\+0x[0-9a-f]+\n")))
      << report;
}

TEST(FatalReport, OnlyNotesHowToGetABacktraceOtherwise) {
  // "full" and an empty value count the same as "0": of the values tried here, just "1" brings the
  // backtrace.
  for (const wchar_t* value : {L"0", L"full", L""}) {
    EXPECT_EQ(capture_report(value),
              "fatal error: failed to spawn thread: Not enough memory resources are available. (os error 8)\n"
              "note: run with `PELORUN_BACKTRACE=1` environment variable to display a backtrace\n");
  }
}

}  // namespace
}  // namespace pelorun
