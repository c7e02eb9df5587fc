#include "system/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "system/fd.hpp"
#include "system/path.hpp"

namespace connector {
namespace {

constexpr int kPendingAttempts = 10000;

[[nodiscard]] std::error_code systemError(int value) noexcept {
  return {value, std::system_category()};
}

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
  int error = EEXIST;
  for (int attempt = 0; attempt < kPendingAttempts && error == EEXIST; ++attempt) {
    std::string name = std::string(kPendingPrefix) + std::to_string(randomNumber());
    Fd fd(::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return Pending{std::move(fd), std::move(name)};
    error = errno;
  }
  return fail(systemError(error));
}

// Removes the temporary name on every way out that does not hand it to the target.
struct RemoveOnExit {
  int dirFd;
  std::string name;
  ~RemoveOnExit() {
    if (!name.empty()) ::unlinkat(dirFd, name.c_str(), 0);
  }
};

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the directory `name` in `parentFd` without following a symbolic link.
// A directory of this user that its owner may not read (made under a strict
// creation mask, or set so by hand) is set to `mode` first, again without
// following a link; anything else keeps the open's failure.
[[nodiscard]] Result<Fd> openDirectoryAt(int parentFd, const std::string& name, mode_t mode) {
  Fd fd(::openat(parentFd, name.c_str(), kDirectoryFlags));
  if (fd) return fd;
  const std::error_code opened = lastError();
  struct stat st {};
  if (opened != std::errc::permission_denied ||
      ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      privateDirectoryFault(st) != DirectoryFault::None ||
      ::fchmodat(parentFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(opened);
  }
  fd.reset(::openat(parentFd, name.c_str(), kDirectoryFlags));
  if (!fd) return fail(lastError());
  return fd;
}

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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(lastError());
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (static_cast<std::int64_t>(data.size()) > limit) return fail(ErrInvalid);
  return data;
}

}  // namespace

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

DirectoryFault stateDirectoryFault(const struct stat& st) noexcept {
  if (!S_ISDIR(st.st_mode)) return DirectoryFault::NotDirectory;
  if (st.st_uid != ::getuid()) return DirectoryFault::OtherOwner;
  // Whoever may write into it may rename what the connector keeps there.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return DirectoryFault::WritableByOthers;
  return DirectoryFault::None;
}

DirectoryFault privateDirectoryFault(const struct stat& st) noexcept {
  if (S_ISLNK(st.st_mode)) return DirectoryFault::SymbolicLink;
  if (!S_ISDIR(st.st_mode)) return DirectoryFault::NotDirectory;
  // The real user id: the one who started the connector, even through a
  // set-user-id wrapper.
  if (st.st_uid != ::getuid()) return DirectoryFault::OtherOwner;
  return DirectoryFault::None;
}

Result<OpenDirectory> openStateDirectory(const std::string& path, const FileCalls& calls) {
  // Symbolic links are followed here: what counts is the directory reached.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    if (auto ec = makeDirectories(path, 0700, calls)) return fail(ec);
    fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  struct stat st {};
  if (!fd) {
    const std::error_code opened = lastError();
    // Another user's directory is refused even where it cannot be opened.
    const bool foreign =
        ::stat(path.c_str(), &st) == 0 && stateDirectoryFault(st) == DirectoryFault::OtherOwner;
    return fail(foreign ? std::error_code(ErrInvalid) : opened);
  }
  if (::fstat(fd.get(), &st) != 0) return fail(lastError());
  if (stateDirectoryFault(st) != DirectoryFault::None) return fail(ErrInvalid);
  return OpenDirectory{std::move(fd), path};
}

Result<OpenDirectory> openPrivateDirectory(const OpenDirectory& parent, const std::string& name,
                                           IfMissing missing, const FileCalls& calls) {
  const int parentFd = parent.fd.get();
  auto opened = openDirectoryAt(parentFd, name, 0700);
  if (!opened && opened.error() == std::errc::no_such_file_or_directory &&
      missing == IfMissing::Create) {
    opened = makeNewDirectory(parentFd, name, 0700, calls);
    // Another process may have made it meanwhile.
    if (!opened && opened.error() == std::errc::file_exists) {
      opened = openDirectoryAt(parentFd, name, 0700);
    }
  }
  if (!opened) {
    // A symbolic link is refused whatever it points to, and never followed;
    // another user's directory is refused even where it cannot be opened.
    struct stat st {};
    const DirectoryFault fault = ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                                     ? privateDirectoryFault(st)
                                     : DirectoryFault::None;
    if (fault == DirectoryFault::SymbolicLink || fault == DirectoryFault::OtherOwner) {
      return fail(ErrInvalid);
    }
    return fail(opened.error());
  }
  // The descriptor is judged, not the name: it is what everything goes through.
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(lastError());
  if (privateDirectoryFault(st) != DirectoryFault::None) return fail(ErrInvalid);
  if (::fchmod(opened->get(), 0700) != 0) return fail(lastError());
  return OpenDirectory{std::move(*opened), joinPath(parent.path, name)};
}

std::error_code makeDirectories(const std::string& path, mode_t mode, const FileCalls& calls) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : systemError(ENOTDIR);
  }

  // Create the parent first; trailing slashes belong to the last component.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (auto ec = makeDirectories(path.substr(0, parentEnd), mode, calls)) return ec;
  }

  const std::error_code made = makeNewDirectory(path, mode, calls);
  if (made != std::errc::file_exists) return made;
  // Another process may have made it meanwhile, or it is a symbolic link to a directory.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return made;
}

Result<Fd> makeNewDirectory(int parentFd, const std::string& name, mode_t mode,
                            const FileCalls& calls) {
  while (calls.mkdirat(parentFd, name.c_str(), mode) != 0) {
    if (errno != EINTR) return fail(lastError());
  }
  // The creation mask may have taken bits away; whatever it was, the new
  // directory gets exactly `mode` before anything can depend on it.
  auto fd = openDirectoryAt(parentFd, name, mode);
  if (!fd) return fail(fd.error());
  if (::fchmod(fd->get(), mode) != 0) return fail(lastError());
  // The new entry belongs to the parent: until the parent is flushed, a
  // crash of the machine can take the directory away with all that is
  // written into it afterwards.
  if (auto ec = syncDirectory(parentFd, calls)) return fail(ec);
  return fd;
}

std::error_code makeNewDirectory(const std::string& path, mode_t mode, const FileCalls& calls) {
  const SplitPath split = splitPath(path);
  Fd parent(::open(split.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return lastError();
  auto made = makeNewDirectory(parent.get(), split.name, mode, calls);
  return made ? std::error_code() : made.error();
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

}  // namespace connector
