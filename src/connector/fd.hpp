#pragma once

#include <unistd.h>

#include <system_error>
#include <utility>

#include "connector/error.hpp"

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
  std::error_code close() noexcept {
    if (fd < 0) return {};
    return ::close(release()) == 0 ? std::error_code() : lastError();
  }

 private:
  int fd = -1;
};

}  // namespace connector
