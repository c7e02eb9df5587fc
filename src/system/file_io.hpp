#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "system/error.hpp"
#include "system/fd.hpp"

namespace connector {

// Reads the whole file at `path` (symbolic links followed) if it holds at most
// `limit` bytes. Failures: the operating system's, unchanged, for open and
// read (ENOENT for a missing file; EINTR when the user's stop signal ends a
// wait for a FIFO's writer, signalledStop); ErrInvalid above the limit.
[[nodiscard]] Result<std::string> ReadBounded(const std::string& path, std::int64_t limit);

// ReadBounded for a file that this program wrote itself and reads back (a
// record, a stored event): opened without blocking, so that a FIFO or device
// put in its place cannot stall the program, and refused with ErrInvalid
// unless it is a regular file. Symbolic links are followed, as ReadBounded
// does; ENOENT and the other failures of the open pass up unchanged.
[[nodiscard]] Result<std::string> readOwnFile(const std::string& path, std::int64_t limit);

// readOwnFile for the file `name` in the open directory `dirFd`.
[[nodiscard]] Result<std::string> readOwnFile(int dirFd, const std::string& name,
                                              std::int64_t limit);

// The mode of every file this program makes, whatever the file-creation
// mask: only its owner may read and write it. Directories get
// kPrivateDirectoryMode (system/directory.hpp).
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates the new file `name` in the open directory `dirFd` and opens it with
// `flags` (O_RDWR, O_CLOEXEC...), failing with EEXIST where anything stands
// there already, a symbolic link included; sets it to exactly
// kPrivateFileMode before anything can depend on it, whatever the
// file-creation mask. A file that cannot be set so is removed again.
[[nodiscard]] Result<Fd> createPrivateFile(int dirFd, const std::string& name, int flags);

// Sets the process's file-creation mask, as umask() does, and returns the
// one before. createPrivateFile reads the mask once, at the start, and skips
// setting the mode where the mask takes none of kPrivateFileMode's bits: a
// mask changed with umask() directly goes unseen, so nothing in this program
// does that.
mode_t setCreationMask(mode_t mask) noexcept;

// The name of atomicWrite's temporary files, before their decimal digits.
inline constexpr std::string_view kPendingPrefix = ".pending-";

// The calls of the durable file operations whose failure cannot be
// provoked from outside, or whose order tests observe; tests replace them.
// They default to the real calls.
struct FileCalls {
  ssize_t (*write)(int, const void*, size_t) = ::write;
  int (*fsync)(int) = ::fsync;
  int (*close)(int) = ::close;
  int (*renameat)(int, const char*, int, const char*) = ::renameat;
  int (*mkdirat)(int, const char*, mode_t) = ::mkdirat;
};

// Replaces the file `name` in the open directory `dirFd` with `data`: a
// ".pending-<n>" file made by createPrivateFile beside it is
// written, flushed and renamed over `name`, then the directory is flushed. A
// reader, or a machine restarted after a crash, finds the old content or the
// new, never a mix. On failure the old content stays and the temporary file
// is gone, unless only the final directory flush failed.
[[nodiscard]] std::error_code atomicWrite(int dirFd, const std::string& name, std::string_view data,
                                          const FileCalls& calls = {});

// Flushes the entries of the open directory `dirFd` to stable storage.
[[nodiscard]] std::error_code syncDirectory(int dirFd, const FileCalls& calls = {});

// Flushes the entries of directory `dir` to stable storage.
[[nodiscard]] std::error_code syncDirectory(const std::string& dir, const FileCalls& calls = {});

// Removes `name` in the open directory `dirFd` (AT_FDCWD: the working
// directory) with everything below it, never following a symbolic link: a
// link is removed itself, and a directory is opened with O_NOFOLLOW, so that
// a link put in its place is refused rather than followed out of the tree.
// Nothing when `name` is gone at the end, already missing included;
// otherwise the first failure met, after removing all that could be (ELOOP
// for a tree deeper than 64 directories). Made only of async-signal-safe
// calls, with its buffers on the stack, so that a stop signal's handler may
// call it as the program ends.
[[nodiscard]] std::error_code removeTree(int dirFd, const char* name) noexcept;

}  // namespace connector
