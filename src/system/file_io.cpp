#include "system/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "system/fd.hpp"
#include "system/stop.hpp"

namespace connector {
namespace {

constexpr int kPendingAttempts = 10000;

// The file-creation mask, read before main() runs, while the process still
// has one thread: umask() tells the mask only by setting it, and a thread
// creating a file or starting a child in between would get the wrong one.
// The program never changes its mask but through setCreationMask.
mode_t readStartingMask() noexcept {
  const mode_t mask = ::umask(0077);
  ::umask(mask);
  return mask;
}

// Until the mask is read, every new file is set to its mode.
std::atomic<mode_t> creationMask{0777};

const struct ReadAtStart {
  ReadAtStart() noexcept { creationMask.store(readStartingMask(), std::memory_order_relaxed); }
} kReadAtStart;

// Names only have to differ from the files already there (O_EXCL catches a
// clash), so an ordinary generator suffices; getrandom() keeps two processes
// started at the same moment from drawing the same sequence.
std::uint32_t randomNumber() {
  thread_local std::mt19937 generator = [] {
    std::uint64_t seed = 0;
    ssize_t n = -1;
    do {
      n = ::getrandom(&seed, sizeof seed, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof seed)) {
      // Without the kernel's source, time and process id still spread the seeds.
      seed =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<std::uint64_t>(::getpid()) << 32);
    }
    std::seed_seq sequence{static_cast<std::uint32_t>(seed),
                           static_cast<std::uint32_t>(seed >> 32)};
    return std::mt19937(sequence);
  }();
  return static_cast<std::uint32_t>(generator());
}

struct Pending {
  Fd fd;
  std::string name;
};

// Creates a new ".pending-<n>" file in `dirFd`, never opening an existing one.
[[nodiscard]] Result<Pending> createPending(int dirFd) {
  for (int attempt = 0; attempt < kPendingAttempts; ++attempt) {
    std::string name = std::string(kPendingPrefix) + std::to_string(randomNumber());
    auto fd = createPrivateFile(dirFd, name, O_RDWR | O_CLOEXEC);
    if (fd) return Pending{std::move(*fd), std::move(name)};
    if (fd.error() != std::errc::file_exists) return fail(fd.error());
  }
  return fail(systemError(EEXIST));
}

// Removes the temporary name on every way out that does not hand it to the target.
struct RemoveOnExit {
  int dirFd;
  std::string name;
  ~RemoveOnExit() {
    if (!name.empty()) ::unlinkat(dirFd, name.c_str(), 0);
  }
};

// Reads all of `fd`, of which `st` is the status, if it holds at most `limit` bytes.
[[nodiscard]] Result<std::string> readAll(const Fd& fd, const struct stat& st, std::int64_t limit) {
  // Reading one byte past the limit tells a file at the limit from a longer one
  // without trusting a size that may change while it is read.
  const std::uint64_t cap = limit < 0 ? 0 : static_cast<std::uint64_t>(limit) + 1;
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, cap)));
  }
  char buffer[65536];
  while (data.size() < cap) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, cap - data.size());
    const ssize_t n = ::read(fd.get(), buffer, static_cast<std::size_t>(want));
    // A FIFO's writer may keep it open and write nothing: the user's stop
    // signal ends that wait, as it ends the open.
    if (n < 0 && errno == EINTR && !signalledStop().requested()) continue;
    if (n < 0) return fail(lastError());
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (static_cast<std::int64_t>(data.size()) > limit) return fail(ErrInvalid);
  return data;
}

}  // namespace

Result<Fd> createPrivateFile(int dirFd, const std::string& name, int flags) {
  Fd fd(::openat(dirFd, name.c_str(), flags | O_CREAT | O_EXCL, kPrivateFileMode));
  if (!fd) return fail(lastError());
  // The creation mask may have taken bits away: a file its owner cannot read
  // or write back would stop every later run. Under the usual masks (022,
  // 002, 077) it took none, and the mode is already exact.
  if ((creationMask.load(std::memory_order_relaxed) & kPrivateFileMode) != 0 &&
      ::fchmod(fd.get(), kPrivateFileMode) != 0) {
    const std::error_code failed = lastError();
    ::unlinkat(dirFd, name.c_str(), 0);
    return fail(failed);
  }
  return fd;
}

mode_t setCreationMask(mode_t mask) noexcept {
  const mode_t old = ::umask(mask);
  creationMask.store(mask & 0777, std::memory_order_relaxed);
  return old;
}

Result<std::string> ReadBounded(const std::string& path, std::int64_t limit) {
  // Blocking: a FIFO given on purpose (a configuration from a process
  // substitution) is read as its writer writes it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(lastError());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) st = {};
  return readAll(fd, st, limit);
}

Result<std::string> readOwnFile(const std::string& path, std::int64_t limit) {
  return readOwnFile(AT_FDCWD, path, limit);
}

Result<std::string> readOwnFile(int dirFd, const std::string& name, std::int64_t limit) {
  // O_NONBLOCK makes the open of a FIFO without a writer return at once; on
  // a regular file it changes nothing.
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(lastError());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(lastError());
  if (!S_ISREG(st.st_mode)) return fail(ErrInvalid);
  return readAll(fd, st, limit);
}

std::error_code atomicWrite(int dirFd, const std::string& name, std::string_view data,
                            const FileCalls& calls) {
  auto pending = createPending(dirFd);
  if (!pending) return pending.error();
  Fd& fd = pending->fd;
  RemoveOnExit cleanup{dirFd, pending->name};

  if (auto ec = writeAll(fd.get(), data, calls.write)) return ec;
  // Data before name: renaming first could leave the new name on an empty file after a crash.
  if (calls.fsync(fd.get()) != 0) return lastError();
  // A failed close can mean lost data (a network file system reports late), so it counts.
  if (calls.close(fd.release()) != 0) return lastError();
  if (calls.renameat(dirFd, cleanup.name.c_str(), dirFd, name.c_str()) != 0) return lastError();
  cleanup.name.clear();  // The name now belongs to the target.
  // The rename is an entry of the directory; flush it so it survives a crash.
  return syncDirectory(dirFd, calls);
}

std::error_code syncDirectory(int dirFd, const FileCalls& calls) {
  if (calls.fsync(dirFd) != 0) return lastError();
  return {};
}

std::error_code syncDirectory(const std::string& dir, const FileCalls& calls) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return lastError();
  return syncDirectory(fd.get(), calls);
}

namespace {

// How deep removeTree goes: each level holds a descriptor and a listing
// buffer on the stack.
constexpr int kRemoveDepth = 64;

// removeTree's work, with the errno of the first failure (0 for none).
int removeTreeAt(int parentFd, const char* name, int depth) noexcept {
  // Anything but a directory, a symbolic link included, goes in one call.
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;
  if (depth == 0) return ELOOP;
  const int fd =
      ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  // Which entries a listing returns once some are removed is unspecified, so
  // the directory is listed again from its start while a round removed
  // something; a round that removes nothing leaves what cannot be removed.
  int first = 0;
  alignas(8) char listing[2048];
  for (bool removedAny = true; removedAny;) {
    removedAny = false;
    first = 0;
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, listing, sizeof listing);
      if (n < 0 && first == 0) first = errno;
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        struct Entry {  // the kernel's struct linux_dirent64
          std::uint64_t ino;
          std::int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const auto* entry = reinterpret_cast<const Entry*>(listing + at);
        at += entry->reclen;
        const std::string_view child = entry->name;
        if (child == "." || child == "..") continue;
        const int failure = removeTreeAt(fd, entry->name, depth - 1);
        if (failure == 0) removedAny = true;
        if (first == 0) first = failure;
      }
    }
  }
  ::close(fd);
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

}  // namespace

std::error_code removeTree(int dirFd, const char* name) noexcept {
  const int failure = removeTreeAt(dirFd, name, kRemoveDepth);
  return failure == 0 ? std::error_code() : systemError(failure);
}

}  // namespace connector
