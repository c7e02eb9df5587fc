#pragma once

#include <unistd.h>

#include <string_view>
#include <system_error>
#include <utility>

#include "system/error.hpp"

namespace connector {

// Owns one file descriptor from the line that opens it. Move-only.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int owned) noexcept : fd(owned) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd; }
  explicit operator bool() const noexcept { return fd >= 0; }
  int release() noexcept { return std::exchange(fd, -1); }
  // Closes without a verdict, for ways out where the outcome changes nothing.
  void reset(int owned = -1) noexcept {
    if (fd >= 0) ::close(fd);
    fd = owned;
  }
  // Closes and reports: after writing, a failed close can mean lost data.
  [[nodiscard]] std::error_code close() noexcept {
    if (fd < 0) return {};
    return ::close(release()) == 0 ? std::error_code() : lastError();
  }

 private:
  int fd = -1;
};

// Writes all of `data` to `fd`, going on after a short write and retrying on
// EINTR. A write that takes nothing of a non-empty buffer counts as EIO:
// retrying it could go on for ever. `writeFn` lets tests make the write fail.
[[nodiscard]] inline std::error_code writeAll(int fd, std::string_view data,
                                              ssize_t (*writeFn)(int, const void*,
                                                                 size_t) = ::write) noexcept {
  while (!data.empty()) {
    const ssize_t n = writeFn(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return {EIO, std::system_category()};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace connector
