#include "launcher/main/progress_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace pelorun {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t mebibyte = 1024 * 1024;

TEST(ProgressLineText, ShowsPercentAndSizes) {
  const struct {
    const char* name;
    std::uint64_t done;
    std::uint64_t total;
    const char* text;
  } cases[] = {
      {"nothing yet", 0, 10 * mebibyte, "Unpacking... 0% (0.0 of 10.0 MiB)"},
      {"part way", 3 * mebibyte, 10 * mebibyte, "Unpacking... 30% (3.0 of 10.0 MiB)"},
      {"all", 10 * mebibyte, 10 * mebibyte, "Unpacking... 100% (10.0 of 10.0 MiB)"},
      // The metadata's size is only what the package declares.
      {"more than declared", 12 * mebibyte, 10 * mebibyte, "Unpacking... 100% (10.0 of 10.0 MiB)"},
      {"nothing declared", 5, 0, "Unpacking... 100% (0.0 of 0.0 MiB)"},
      // done * 100 would overflow 64 bits here.
      {"the largest sizes", UINT64_MAX / 2, UINT64_MAX, "Unpacking... 50% (8796093022208.0 of 17592186044416.0 MiB)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(progress_line_text(test.done, test.total), test.text);
  }
}

TEST(ProgressLine, NothingOffAConsoleOrBeforeTheDelay) {
  ProgressLine pipe(false, 10 * mebibyte);
  EXPECT_EQ(pipe.update(milliseconds(5000), mebibyte), "");
  EXPECT_EQ(pipe.erase(), "");

  ProgressLine console(true, 10 * mebibyte);
  EXPECT_EQ(console.update(milliseconds(100), mebibyte), "");
  EXPECT_EQ(console.update(progress_line_delay, mebibyte), "");
  // A quick unpacking never showed a line: nothing to erase.
  EXPECT_EQ(console.erase(), "");
}

TEST(ProgressLine, RewritesInPlaceAndErasesWhatItShowed) {
  ProgressLine line(true, 100 * mebibyte);
  const milliseconds later = progress_line_delay + milliseconds(1);
  const std::string first = "Unpacking... 100% (100.0 of 100.0 MiB)";
  EXPECT_EQ(line.update(later, 100 * mebibyte), "\r" + first);
  // The same text again is not written again.
  EXPECT_EQ(line.update(later, 100 * mebibyte), "");
  // A shorter text blanks what the longer one left and steps back over the blanks.
  const std::string second = "Unpacking... 5% (5.0 of 100.0 MiB)";
  const std::size_t extra = first.size() - second.size();
  EXPECT_EQ(line.update(later, 5 * mebibyte), "\r" + second + std::string(extra, ' ') + std::string(extra, '\b'));
  EXPECT_EQ(line.erase(), "\r" + std::string(second.size(), ' ') + "\r");
  EXPECT_EQ(line.erase(), "");
}

}  // namespace
}  // namespace pelorun
