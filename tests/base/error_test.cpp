/*
 * Checks that an Error keeps its kind, system code and chain of causes as text is put around or in
 * place of its own, and that the TRY macros carry a failure out of a function. wrapped() adds a
 * new outer error with the old one as its cause, while with_text() swaps the text and leaves the
 * rest. The two small functions at the top exist only to give the macro a failure to pass on.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/os_error.h"

namespace pelorun {
namespace {

Result<int> parse_positive(int value) {
  if (value <= 0) {
    return fail(ErrorKind::invalid_input, "not positive");
  }
  return value;
}

Result<int> doubled(int value) {
  // On failure the macro returns the error from doubled() at once, so the multiplication sees only
  // positive values.
  PELORUN_TRY_ASSIGN(const int checked, parse_positive(value));
  return checked * 2;
}

TEST(Error, ShowsOnlyTheOutermostTextAndKeepsTheChain) {
  const Error cause = os_error(negative_seek_code());
  const Error outer = cause.wrapped("failed to unpack `x`");
  EXPECT_EQ(outer.text(), "failed to unpack `x`");
  EXPECT_EQ(outer.kind(), cause.kind());
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), cause.text());
  EXPECT_EQ(outer.cause()->os_code(), negative_seek_code());
}

// Context that quotes the cause's text takes the cause's place, so a chain
// printed line by line does not repeat it.
TEST(Error, WithTextReplacesOnlyTheText) {
  const Error os = os_error(negative_seek_code());
  const Error told = os.with_text("Cannot read x: " + os.text());
  EXPECT_EQ(told.text(), "Cannot read x: " + os.text());
  EXPECT_EQ(told.kind(), os.kind());
  EXPECT_EQ(told.os_code(), negative_seek_code());
  // The replaced error had no cause, and its old text must not turn up as one.
  EXPECT_EQ(told.cause(), nullptr);

  // A deeper cause stays reachable.
  Error wrapped = Error(ErrorKind::not_found, "no entry", Error(ErrorKind::other, "deep"));
  const Error retold = std::move(wrapped).with_text("no entry while canonicalizing x");
  EXPECT_EQ(retold.text(), "no entry while canonicalizing x");
  EXPECT_EQ(retold.kind(), ErrorKind::not_found);
  ASSERT_NE(retold.cause(), nullptr);
  EXPECT_EQ(retold.cause()->text(), "deep");
  EXPECT_EQ(retold.cause()->cause(), nullptr);
}

TEST(Error, OsErrorReadsAsSystemMessageAndCode) {
  const Error error = os_error(negative_seek_code());
  const std::string suffix = " (os error " + std::to_string(negative_seek_code()) + ")";
  // Also guards the subtractions below: with a text shorter than the suffix they would wrap and
  // substr would throw.
  ASSERT_GT(error.text().size(), suffix.size());
  EXPECT_EQ(error.text().substr(error.text().size() - suffix.size()), suffix);
  EXPECT_EQ(error.text().substr(0, error.text().size() - suffix.size()), system_message(negative_seek_code()));
  // The system's trailing line break is not part of the message.
  EXPECT_EQ(error.text().find('\n'), std::string::npos);
  EXPECT_EQ(error.text().find('\r'), std::string::npos);
}

TEST(Error, TryPropagatesTheError) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "not positive");
  EXPECT_EQ(failed.error().kind(), ErrorKind::invalid_input);
}

}  // namespace
}  // namespace pelorun
