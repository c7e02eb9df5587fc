#pragma once

#include <cerrno>
#include <system_error>
#include <tl/expected.hpp>

namespace connector {

// The connector's fixed failures, told apart by comparison: `ec == ErrBusy`.
// message() gives each one's fixed text. Operating-system failures stay in
// std::system_category() and pass up unchanged.
enum Failure {
  // A broken rule or protocol breach: input, file content, record or agent output.
  ErrInvalid = 1,
  // Another connector owns the state directory, or a cycle already runs on the engine.
  ErrBusy,
  // The relay refuses work, or the lease or deadline has ended.
  ErrNotPermitted,
  // The agent ended without success and nothing else failed.
  ErrAdapterExited,
  // The job's record does not stand in "FINISHED" after the local run.
  ErrNotFinished,
  // A cancellation context was cancelled, itself or through its parent.
  ErrCancelled,
  // A cancellation context reached its deadline.
  ErrTimedOut,
  // The user asked the program to stop (a signal), and the work under way was cut off.
  ErrInterrupted,
};

const std::error_category& failureCategory() noexcept;
[[nodiscard]] inline std::error_code make_error_code(Failure f) noexcept {
  return {f, failureCategory()};
}

// What the last system call left in errno. Take it before any clean-up runs.
[[nodiscard]] inline std::error_code lastError() noexcept {
  return {errno, std::system_category()};
}

// An operating-system failure the connector decides on itself, such as ENOENT
// for a path that may not be followed.
[[nodiscard]] inline std::error_code systemError(int value) noexcept {
  return {value, std::system_category()};
}

template <class T>
using Result = tl::expected<T, std::error_code>;
inline tl::unexpected<std::error_code> fail(std::error_code ec) { return tl::unexpected(ec); }

}  // namespace connector

template <>
struct std::is_error_code_enum<connector::Failure> : std::true_type {};
