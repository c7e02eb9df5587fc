#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "system/stop.hpp"

namespace connector {

// A cancellation context: it ends when it is cancelled, when its deadline
// passes, or when its parent ends, whichever comes first, and then stays
// ended. Copies share one state; every operation is safe from any thread.
// A context that can end holds one close-on-exec descriptor until its last
// copy goes; if the system refuses it one, the context is born ended and
// Err() gives the system's failure.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  // A child of `parent` that also ends `timeout` after this call.
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  // A child of `parent` that ends only when cancelled or when `parent` ends.
  static Context WithCancel(const Context& parent);
  // A child of `parent` that also ends, with ErrInterrupted, once `stop` is
  // requested. `stop` must outlive the context. A request made by a signal
  // is seen at the next Err() of this context or of a descendant, which then
  // ends them as a cancellation does: a loop that waits with poll() wakes up
  // for the signal itself (EINTR) or at its next timer, and asks.
  static Context WithStop(const Context& parent, const StopRequest& stop);

  // Ends this context and its descendants with ErrCancelled. Cancelling an
  // ended context changes nothing.
  void Cancel() const;

  // Nothing while the context runs; once it has ended, why: ErrCancelled,
  // ErrTimedOut or ErrInterrupted (a parent's reason when the parent ended
  // first).
  [[nodiscard]] std::error_code Err() const;

  // A descriptor that becomes readable when the context ends, for poll();
  // -1 for a context that can never end. Never read it or close it: it stays
  // readable once the context has ended, and the context owns it.
  int WaitFd() const noexcept;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) noexcept : state(std::move(s)) {}
  std::shared_ptr<State> state;
};

}  // namespace connector
