/*
 * Checks the two result types: Status, which is either done or a failure with a code and a text,
 * and StatusOr, which holds a value or such a failure. Code 0 is kept for success in both.
 */
#include "platform/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kyt {
namespace {

TEST(StatusTest, DoneHasNoCodeAndNoText) {
  const Status done;
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(done.code(), 0);
  EXPECT_EQ(done.text(), "");
}

// Failures may carry positive, negative or own codes; Told takes only a text and gets
// kFailedAsTold as its code.
TEST(StatusTest, FailureKeepsItsCodeAndText) {
  struct Case {
    const char* name;
    Status status;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"errno number", Status::Failure(2), 2, ""},
      {"own code with text", Status::Failure(kNotOpenError, "not open"), kNotOpenError, "not open"},
      {"stopped read", Status::Failure(-1), -1, ""},
      {"told", Status::Told("server gone"), kFailedAsTold, "server gone"},
      // A failure is never "done", even when its maker gave no number.
      {"code 0 given", Status::Failure(0, "why"), kFailedAsTold, "why"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.text(), c.text);
  }
}

TEST(StatusOrTest, HoldsAValueOrAFailure) {
  StatusOr<int> value = 42;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(value.code(), 0);

  StatusOr<int> failed = Status::Failure(13, "denied");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), 13);
  EXPECT_EQ(failed.status().text(), "denied");
  // value_or gives its argument, 7, because there is no value to return.
  EXPECT_EQ(std::move(failed).value_or(7), 7);
}

// Without a value ok() must be false, or a caller would go on to read one.
TEST(StatusOrTest, ADoneStatusGivenForAValueStillCountsAsFailed) {
  StatusOr<int> wrong = Status();
  EXPECT_FALSE(wrong.ok());
  EXPECT_NE(wrong.code(), 0);
}

// A unique_ptr compiles here only if it is moved both in and out.
TEST(StatusOrTest, MovesAValueThatCannotBeCopied) {
  StatusOr<std::unique_ptr<int>> held = std::make_unique<int>(5);
  ASSERT_TRUE(held.ok());
  std::unique_ptr<int> taken = std::move(held).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);
}

}  // namespace
}  // namespace kyt
