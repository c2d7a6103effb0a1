/*
 * Compares the percentage computed for a progress bar with a table of sizes, from zero to the
 * 64-bit maximum.
 */
#include "launcher/ui/progress_position.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace pelorun {
namespace {

struct PositionCase {
  const char* name;
  std::uint64_t done;
  std::uint64_t total;
  // Empty when the total is zero and no percentage exists.
  std::optional<std::uint32_t> expected;
};

constexpr std::uint64_t max64 = UINT64_MAX;

// 5 of 2 gives 500 / 2 = 250, uncapped at 100. With both sizes at the maximum, done * 100 no
// longer fits 64 bits, yet the answer must be 100.
const PositionCase position_cases[] = {
    {"nothing yet", 0, 300, 0},
    {"a third truncates", 1, 3, 33},
    {"two thirds truncates", 2, 3, 66},
    {"all", 3, 3, 100},
    {"declared size too small goes past 100", 5, 2, 250},
    {"unknown total leaves the bar alone", 10, 0, std::nullopt},
    {"huge ratio clamps to 32 bits", max64, 1, 4294967295u},
    {"full 64-bit sizes", max64, max64, 100},
    {"just short of full", 999, 1000, 99},
};

TEST(ProgressPosition, IsPercentClampedAndTruncated) {
  for (const PositionCase& row : position_cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(progress_position(row.done, row.total), row.expected);
  }
}

}  // namespace
}  // namespace pelorun
