/*
 * Compares the whole line returned by format_progress with a literal for each row of a table, so a
 * change to bar width, spacing, units or field order fails here.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace pelorun {
namespace {

TEST(ProgressLine, Formats) {
  constexpr std::uint64_t mib = 1024 * 1024;
  const struct {
    const char* name;
    std::uint64_t done;
    // A total below done is expected to be raised to it: 300 of 200 reads "300 B of 300 B" at
    // 100%.
    std::uint64_t total;
    // Elapsed time, from which rate and time left follow: 1 MiB in 10 s leaves 1023 MiB, or 10230
    // s, shown as 2:50:30. Zero seconds shows neither.
    double seconds;
    const char* line;
    // Rows that omit this expect no entries field.
    std::optional<EntryCount> entries = std::nullopt;
  } cases[] = {
      {"start", 0, 100, 0, "[------------------------]   0%  0 B of 100 B"},
      {"half way", 50 * mib, 100 * mib, 2.0,
       "[############------------]  50%  50.0 MiB of 100.0 MiB  25.0 MiB/s  0:02 left"},
      {"done", 100 * mib, 100 * mib, 4.0, "[########################] 100%  100.0 MiB of 100.0 MiB  25.0 MiB/s"},
      {"total unknown (0)", 10, 0, 1.0, "[########################] 100%  10 B of 10 B  10 B/s"},
      {"more than the metadata said", 300, 200, 1.0, "[########################] 100%  300 B of 300 B  300 B/s"},
      {"hours left", 1024 * 1024, 1024 * mib, 10.0,
       "[------------------------]   0%  1.0 MiB of 1.0 GiB  102.4 KiB/s  2:50:30 left"},
      {"entries counted", 50 * mib, 100 * mib, 2.0,
       "[############------------]  50%  50.0 MiB of 100.0 MiB  3 of 7 entries  25.0 MiB/s  0:02 left",
       EntryCount{.done = 3, .total = 7}},
      {"more entries than counted", 0, 0, 0, "[########################] 100%  0 B of 0 B  9 of 9 entries",
       EntryCount{.done = 9, .total = 4}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(format_progress(test.done, test.total, test.seconds, test.entries), test.line) << test.name;
  }
}

}  // namespace
}  // namespace pelorun
