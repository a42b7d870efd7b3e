/*
 * Checks how cancellation and deadlines pass between contexts, and how an error keeps its kind and
 * cause. Cancelling a parent reaches its child but not the other way round. An error gets its kind
 * directly, from the error it wraps or from an errno value, and the kind must be the same by each
 * route.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/sys.h"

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
  // The child asks for 2 h, but its parent ends after 1 h, so it gets exactly the parent's
  // deadline.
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
  // Here the kind was set two layers down, so one more wrapping must not hide it.
  EXPECT_TRUE(Error::Wrap("x", outer).Is(ErrorKind::kCancelled));
  EXPECT_FALSE(outer.Is(ErrorKind::kNotFound));
  // The kind travels with the wrapping, so callers read it without
  // walking the chain.
  EXPECT_EQ(outer.kind(), ErrorKind::kCancelled);
  EXPECT_EQ(Error::Wrap("x", outer).kind(), ErrorKind::kCancelled);
}

TEST(Error, KindsOfSystemErrorsAndTheirNames) {
  // Different codes may share a kind, as ENOSPC and EMFILE do, while EIO comes out as unknown.
  const struct {
    int err;
    ErrorKind kind;
    const char* name;
  } cases[] = {
      {ENOENT, ErrorKind::kNotFound, "not_found"},
      {ENOTDIR, ErrorKind::kFailedPrecondition, "failed_precondition"},
      {EACCES, ErrorKind::kPermissionDenied, "permission_denied"},
      {EROFS, ErrorKind::kPermissionDenied, "permission_denied"},
      {ENOSPC, ErrorKind::kResourceExhausted, "resource_exhausted"},
      {EMFILE, ErrorKind::kResourceExhausted, "resource_exhausted"},
      {ECONNREFUSED, ErrorKind::kUnavailable, "unavailable"},
      {ETIMEDOUT, ErrorKind::kDeadlineExceeded, "deadline_exceeded"},
      {EIO, ErrorKind::kUnknown, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindFromErrno(c.err), c.kind) << c.err;
    EXPECT_EQ(KindName(c.kind), c.name) << c.err;
    // An error built from a failed call must carry the same kind as the direct mapping.
    const Error e = SysError("open", "/x", c.err);
    EXPECT_EQ(e.kind(), c.kind) << e.message();
  }
}

}  // namespace
}  // namespace keyferry
