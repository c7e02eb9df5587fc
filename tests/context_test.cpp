/*
 * Checks how a Context ends, by cancel, by deadline or through its parent, and that both views of
 * it agree: the reason from Err() and the descriptor from WaitFd(), which turns readable. The
 * tests build small trees from Background, end one node and look at the others. Waits of 30000 ms
 * are only upper bounds, since poll returns as soon as the end comes; a wait of 0 looks at the
 * present state.
 */
#include "system/context.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "system/error.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// Whether the context's descriptor turns readable within `ms` milliseconds.
bool readableWithin(const Context& ctx, int ms) {
  pollfd p{ctx.WaitFd(), POLLIN, 0};
  // poll also returns 1 for an error on the descriptor, so POLLIN is checked too. It ignores a
  // descriptor of -1, which makes the answer false.
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_EQ(bg.WaitFd(), -1);
  // With no descriptor to signal, the cancel must have no effect: Err() stays the empty error
  // code.
  bg.Cancel();
  EXPECT_EQ(bg.Err(), std::error_code());
}

TEST(ContextTest, CancelFromAnotherThreadWakesAWaitingPoll) {
  const Context ctx = Context::WithCancel(Context::Background());
  ASSERT_GE(ctx.WaitFd(), 0);
  EXPECT_FALSE(readableWithin(ctx, 0));
  EXPECT_EQ(ctx.Err(), std::error_code());

  // The thread cancels through its own copy, which shares the state. Err() is asked right after
  // the wake-up, so the reason must be set by then.
  std::jthread canceller([ctx] { ctx.Cancel(); });
  EXPECT_TRUE(readableWithin(ctx, 30000));
  EXPECT_EQ(ctx.Err(), ErrCancelled);
}

TEST(ContextTest, ParentCancelReachesEveryDescendantButNotTheOtherWay) {
  const Context parent = Context::WithCancel(Context::Background());
  const Context child = Context::WithTimeout(parent, 1h);
  const Context grandchild = Context::WithCancel(child);
  const Context sibling = Context::WithCancel(parent);

  // Cancelled while the parent still runs; after parent.Cancel() an upward leak could no longer be
  // seen.
  sibling.Cancel();
  EXPECT_EQ(sibling.Err(), ErrCancelled);
  EXPECT_EQ(parent.Err(), std::error_code());
  EXPECT_FALSE(readableWithin(parent, 0));

  parent.Cancel();
  for (const Context* c : {&parent, &child, &grandchild}) {
    // The child's own deadline is an hour away, so its end and the grandchild's can only have come
    // down from the parent.
    EXPECT_EQ(c->Err(), ErrCancelled);
    EXPECT_TRUE(readableWithin(*c, 0));
  }
}

TEST(ContextTest, DeadlineEndsWithTimedOutAndTheReasonStaysFixed) {
  const Context ctx = Context::WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(readableWithin(ctx, 30000));
  EXPECT_EQ(ctx.Err(), ErrTimedOut);

  // The first end wins: these cancels come after the deadline and must not replace ErrTimedOut.
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(ctx.Err(), ErrTimedOut);
  // Still readable: a late cancel must not re-arm the expired timer.
  EXPECT_TRUE(readableWithin(ctx, 0));
}

TEST(ContextTest, CancelBeforeTheDeadlineKeepsCancelled) {
  const Context ctx = Context::WithTimeout(Context::Background(), 50ms);
  ctx.Cancel();
  EXPECT_EQ(ctx.Err(), ErrCancelled);
  EXPECT_TRUE(readableWithin(ctx, 0));
  // Past the deadline the timer fires too; the reason must not change.
  const Context later = Context::WithTimeout(Context::Background(), 200ms);
  // Serves as a clock: its 200 ms began after the 50 ms of ctx, so once it fires that deadline is
  // at least 150 ms past.
  ASSERT_TRUE(readableWithin(later, 30000));
  EXPECT_EQ(ctx.Err(), ErrCancelled);
}

TEST(ContextTest, ChildEndsAtItsParentsEarlierDeadline) {
  const Context parent = Context::WithTimeout(Context::Background(), 50ms);
  const Context cancelOnly = Context::WithCancel(parent);
  const Context longer = Context::WithTimeout(parent, 1h);
  // One child has no deadline and the other an hour, so an end after some 50 ms is the parent's,
  // and its reason must come along.
  for (const Context* c : {&cancelOnly, &longer}) {
    EXPECT_TRUE(readableWithin(*c, 30000));
    EXPECT_EQ(c->Err(), ErrTimedOut);
  }
}

TEST(ContextTest, ChildOfAnEndedParentIsBornEnded) {
  const Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  const Context child = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Err(), ErrCancelled);
  EXPECT_TRUE(readableWithin(child, 0));

  const Context zero = Context::WithTimeout(Context::Background(), 0s);
  // Asked before any poll: a zero timeout must count as expired at once.
  EXPECT_EQ(zero.Err(), ErrTimedOut);
  EXPECT_TRUE(readableWithin(zero, 30000));
}

TEST(ContextTest, DescriptorIsReleasedWithTheLastCopy) {
  const Context parent = Context::WithCancel(Context::Background());
  // Taken after the parent is made, so its descriptor counts. The parent outlives the 100 children
  // and must not keep theirs open.
  const std::set<int> before = testutil::openDescriptors();
  for (int i = 0; i < 100; ++i) {
    const Context child = Context::WithTimeout(parent, 1h);
    const Context copy = child;  // NOLINT: a copy shares the state
    EXPECT_EQ(copy.WaitFd(), child.WaitFd());
  }
  EXPECT_EQ(testutil::openDescriptors(), before);
}

// Children made on other threads while the parent is being cancelled must all
// end: none may slip in between the parent's end and its passing the end down.
TEST(ContextTest, ChildrenMadeDuringACancelAllEnd) {
  const Context parent = Context::WithCancel(Context::Background());
  std::atomic<int> started{0};
  // One list per thread, so push_back needs no lock.
  std::vector<std::vector<Context>> made(4);
  {
    std::vector<std::jthread> makers;
    for (auto& mine : made) {
      makers.emplace_back([&parent, &started, &mine] {
        started.fetch_add(1);
        for (int i = 0; i < 200; ++i) mine.push_back(Context::WithCancel(parent));
      });
    }
    while (started.load() < 4) std::this_thread::yield();
    // Comes once all four threads have started, to fall among their 800 creations. The closing
    // brace then joins them, before the lists are read.
    parent.Cancel();
  }
  for (const auto& mine : made) {
    for (const auto& child : mine) {
      // ASSERT stops at the first child left running, instead of reporting hundreds.
      ASSERT_EQ(child.Err(), ErrCancelled);
      ASSERT_TRUE(readableWithin(child, 0));
    }
  }
}

}  // namespace
}  // namespace connector
