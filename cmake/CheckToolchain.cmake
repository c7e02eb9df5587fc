# Stops the configuration with one message when the compiler, its C++ library
# or the C library and kernel headers are too old for the code. Each probe
# compiles and links a few lines that use what the code relies on, so the
# message comes now instead of as a compile error deep in the build.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(missing "")
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_QUIET ON)
set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)

if(NOT "cxx_std_20" IN_LIST CMAKE_CXX_COMPILE_FEATURES)
  list(APPEND missing "C++20: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} has no C++20 mode")
else()
  # The C++20 language and library parts the code uses, as GCC 12 and clang 14
  # with libstdc++ 12 provide them.
  check_cxx_source_compiles([[
    #include <bit>
    #include <span>
    #include <string_view>
    #include <thread>
    #include <vector>
    struct Point { int x = 0; int y = 0; auto operator<=>(const Point&) const = default; };
    template <class T> concept Small = sizeof(T) <= 8;
    template <Small T> int count(std::span<const T> values) {
      int n = 0;
      for (unsigned v : values) n += std::popcount(v);
      return n;
    }
    int main() {
      std::vector<unsigned> values{1, 3, 7};
      std::erase_if(values, [](unsigned v) { return v == 3; });
      int n = count(std::span<const unsigned>(values));
      std::jthread worker([&n](std::stop_token stop) { if (!stop.stop_requested()) ++n; });
      worker.join();
      const Point a{.x = 1}, b{.y = 2};
      return std::string_view("abc").ends_with("c") && a != b && n == 5 ? 0 : 1;
    }
  ]] CONNECTOR_HAVE_CXX20)
  if(NOT CONNECTOR_HAVE_CXX20)
    list(APPEND missing "C++20 (std::jthread, std::span, concepts, designated initializers) from ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} and its C++ library")
  endif()
endif()

# Descriptors are marked close-on-exec in one call at start-up.
check_cxx_source_compiles([[
  #include <linux/close_range.h>
  #include <sys/syscall.h>
  #include <unistd.h>
  int main() { return static_cast<int>(syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC)); }
]] CONNECTOR_HAVE_CLOSE_RANGE)
if(NOT CONNECTOR_HAVE_CLOSE_RANGE)
  list(APPEND missing "close_range with CLOSE_RANGE_CLOEXEC (Linux kernel headers 5.11)")
endif()

# An agent is started with clone(CLONE_VM | CLONE_VFORK) and its exit watched through a pidfd.
check_cxx_source_compiles([[
  #include <sched.h>
  #include <signal.h>
  #include <sys/syscall.h>
  #include <unistd.h>
  int child(void*) { return 0; }
  int main() {
    static char stack[4096];
    const int pid = clone(child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
]] CONNECTOR_HAVE_PIDFD)
if(NOT CONNECTOR_HAVE_PIDFD)
  list(APPEND missing "clone and pidfd_open (a C library with clone, Linux kernel headers 5.3)")
endif()
cmake_pop_check_state()

if(missing)
  # Probe again next time, after an upgrade.
  unset(CONNECTOR_HAVE_CXX20 CACHE)
  unset(CONNECTOR_HAVE_CLOSE_RANGE CACHE)
  unset(CONNECTOR_HAVE_PIDFD CACHE)
  list(JOIN missing "\n  - " missing_lines)
  message(FATAL_ERROR
    "This toolchain is too old for vantorin-connect. Missing:\n  - ${missing_lines}\n"
    "It builds with GCC 12 or clang 14 (with libstdc++ 12), glibc 2.36 and Linux "
    "kernel headers 6.1, as Debian 12 has them. To try another compiler, configure "
    "a new build folder with -DCMAKE_CXX_COMPILER=...")
endif()
