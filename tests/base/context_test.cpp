#include "base/context.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace keyferry {
namespace {

TEST(Context, BackgroundIsNeverCancelled) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Cancelled());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, ChildFollowsParentCancellationAndKeepsTheEarlierDeadline) {
  auto parent = Context::WithTimeout(Context::Background(), 1h);
  auto child = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  auto other = Context::WithCancel(Context::Background());
  auto grandchild = Context::WithCancel(other);
  grandchild.Cancel();
  EXPECT_FALSE(other.Cancelled());
}

TEST(Error, WrapKeepsTheCauseReachable) {
  Error inner("context canceled", ErrorKind::kCancelled);
  Error outer = Error::Wrap("querying CDS", inner);
  EXPECT_EQ(outer.message(), "querying CDS: context canceled");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "context canceled");
  EXPECT_TRUE(Error::Wrap("x", outer).Is(ErrorKind::kCancelled));
  EXPECT_FALSE(outer.Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace keyferry
