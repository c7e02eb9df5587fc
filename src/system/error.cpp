/*
 * Turns the connector's failure numbers into text: make_error_code pairs a Failure with the
 * category object below, and message() on that code ends in its switch.
 */
#include "system/error.hpp"

#include <string>

namespace connector {
namespace {

class FailureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "connector"; }
  std::string message(int value) const override {
    switch (static_cast<Failure>(value)) {
      case ErrInvalid:
        return "invalid connector configuration, assignment or adapter output";
      case ErrBusy:
        return "a connector already owns this state or is processing a job";
      case ErrNotPermitted:
        return "assignment permission, lease or deadline no longer permits work";
      case ErrAdapterExited:
        return "local adapter exited unsuccessfully";
      case ErrNotFinished:
        return "local execution did not finish";
      case ErrCancelled:
        return "context canceled";
      case ErrTimedOut:
        return "context deadline exceeded";
      case ErrInterrupted:
        return "stopped by a signal";
    }
    // Reached by a value that matches no enumerator, such as 0, since Failure starts at 1.
    return "unknown connector failure";
  }
};

}  // namespace

const std::error_category& failureCategory() noexcept {
  // Categories compare by address, so `ec == ErrBusy` holds only while every code refers to this
  // one object; it is built on the first call, even one made during static initialization.
  static const FailureCategory category;
  return category;
}

}  // namespace connector
