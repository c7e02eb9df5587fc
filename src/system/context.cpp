#include "system/context.hpp"

#include <sys/timerfd.h>
#include <time.h>

#include <mutex>
#include <vector>

#include "system/error.hpp"
#include "system/fd.hpp"

namespace connector {
namespace {

timespec toTimespec(std::chrono::steady_clock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
}

// Arms `timer` to expire at `when` on the monotonic clock, the clock that
// steady_clock reads. A time already past expires at once.
void armAt(int timer, std::chrono::steady_clock::time_point when) {
  itimerspec expiry{};
  expiry.it_value = toTimespec(when.time_since_epoch());
  // A zero value would disarm the timer instead.
  if (expiry.it_value.tv_sec <= 0 && expiry.it_value.tv_nsec <= 0) {
    expiry.it_value.tv_sec = 0;
    expiry.it_value.tv_nsec = 1;
  }
  // With a valid descriptor and value the call cannot fail.
  (void)::timerfd_settime(timer, TFD_TIMER_ABSTIME, &expiry, nullptr);
}

// Whether `deadline` has passed on the monotonic clock. The coarse monotonic
// clock is the monotonic clock as of the system's last tick: it never runs
// ahead of it and lags it by about one tick (its resolution, a few
// milliseconds), and reading it costs a fraction of a full reading, which
// matters to a check made before every output an agent writes. While it shows
// the deadline more than kCoarseMargin away, far more than a tick, the
// deadline cannot have passed; nearer, the full clock decides, so a deadline
// acts exactly when it did with the full clock alone.
constexpr std::chrono::milliseconds kCoarseMargin{100};

bool hasPassed(std::chrono::steady_clock::time_point deadline) noexcept {
  timespec coarse{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) == 0) {
    const auto now = std::chrono::steady_clock::time_point(
        std::chrono::seconds(coarse.tv_sec) + std::chrono::nanoseconds(coarse.tv_nsec));
    if (now + kCoarseMargin < deadline) return false;
  }
  return std::chrono::steady_clock::now() >= deadline;
}

void armNow(int timer) {
  itimerspec expiry{};
  expiry.it_value.tv_nsec = 1;  // relative: expires at once
  (void)::timerfd_settime(timer, 0, &expiry, nullptr);
}

}  // namespace

// Each context that can end owns a CLOCK_MONOTONIC timerfd. It is armed at the
// context's deadline (the earliest along the chain of parents) and re-armed to
// fire at once when the context ends early. Nobody reads it, so once it has
// expired it stays readable: every poll loop waiting on it wakes, however late
// it starts waiting. Re-arming would reset an expired timer, which is why an
// ended context never touches its timer again.
struct Context::State {
  // A parent ends its children itself when it is cancelled; the child keeps
  // its parent too, to learn of an end that is still being passed down.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  const StopRequest* stop = nullptr;  // ends this context once requested
  Fd timer;
  bool canEnd = true;

  std::mutex mutex;
  std::error_code err;                         // guarded by mutex; fixed once set
  std::vector<std::weak_ptr<State>> children;  // guarded by mutex

  // Why this context has ended by itself or by its deadline, noted lazily
  // when somebody asks. The caller holds `mutex`.
  [[nodiscard]] std::error_code ownReasonLocked() {
    if (!err && deadline && hasPassed(*deadline)) err = ErrTimedOut;
    return err;
  }

  // Why this context has ended, looking up the chain of parents.
  [[nodiscard]] std::error_code reason() {
    if (!canEnd) return {};
    {
      std::lock_guard lock(mutex);
      if (auto ec = ownReasonLocked()) return ec;
    }
    // A request made by a signal handler cannot end the context there (it
    // takes a lock): it is noticed here and ends the context properly, its
    // descendants and its timer included.
    if (stop != nullptr && stop->requested()) return end(ErrInterrupted);
    if (parent) {
      if (auto ec = parent->reason()) return end(ec);
    }
    return {};
  }

  // Ends this context and its descendants with `why`, unless it has already
  // ended; returns the reason that stands.
  [[nodiscard]] std::error_code end(std::error_code why) {
    std::vector<std::weak_ptr<State>> ended;
    {
      std::lock_guard lock(mutex);
      if (auto ec = ownReasonLocked()) return ec;
      err = why;
      armNow(timer.get());
      ended.swap(children);
    }
    // Outside our lock: children lock only themselves, so no order is needed.
    for (auto& weak : ended) {
      // A child that had already ended keeps its own reason; either way it has ended.
      if (auto child = weak.lock()) (void)child->end(why);
    }
    return why;
  }
};

Context Context::Background() {
  auto s = std::make_shared<State>();
  s->canEnd = false;
  return Context(std::move(s));
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.state->canEnd) {
    s->parent = parent.state;
    s->deadline = parent.state->deadline;
  }
  s->timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!s->timer) {
    // Without its descriptor a context could not wake a waiter: it is born
    // ended, and the system's reason is why.
    s->err = lastError();
    s->parent.reset();
    s->deadline.reset();
    return Context(std::move(s));
  }
  if (s->deadline) armAt(s->timer.get(), *s->deadline);
  if (s->parent) {
    if (auto ec = s->parent->reason()) {
      s->err = ec;
      armNow(s->timer.get());
      return Context(std::move(s));
    }
    std::lock_guard lock(s->parent->mutex);
    if (auto ec = s->parent->ownReasonLocked()) {
      s->err = ec;
      armNow(s->timer.get());
    } else {
      auto& siblings = s->parent->children;
      std::erase_if(siblings, [](const std::weak_ptr<State>& w) { return w.expired(); });
      siblings.push_back(s);
    }
  }
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  Context child = WithCancel(parent);
  State& s = *child.state;
  const auto now = Clock::now();
  // A time-out too long to represent is no deadline at all.
  if (timeout > Clock::time_point::max() - now) return child;
  const auto deadline = timeout > Clock::duration::zero() ? now + timeout : now;
  std::lock_guard lock(s.mutex);
  if (s.err || (s.deadline && *s.deadline <= deadline)) return child;
  s.deadline = deadline;
  armAt(s.timer.get(), deadline);
  return child;
}

Context Context::WithStop(const Context& parent, const StopRequest& stop) {
  Context child = WithCancel(parent);
  child.state->stop = &stop;
  return child;
}

void Context::Cancel() const {
  // An ended context keeps the reason it ended with: a late Cancel changes nothing.
  if (state->canEnd) (void)state->end(ErrCancelled);
}

std::error_code Context::Err() const { return state->reason(); }

int Context::WaitFd() const noexcept { return state->canEnd ? state->timer.get() : -1; }

}  // namespace connector
