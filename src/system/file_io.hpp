#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "system/error.hpp"

namespace connector {

// Reads the whole file at `path` (symbolic links followed) if it holds at most
// `limit` bytes. Failures: the operating system's, unchanged, for open and
// read (ENOENT for a missing file); ErrInvalid above the limit.
[[nodiscard]] Result<std::string> ReadBounded(const std::string& path, std::int64_t limit);

// ReadBounded for a file that this program wrote itself and reads back (a
// record, a stored event): opened without blocking, so that a FIFO or device
// put in its place cannot stall the program, and refused with ErrInvalid
// unless it is a regular file. Symbolic links are followed, as ReadBounded
// does; ENOENT and the other failures of the open pass up unchanged.
[[nodiscard]] Result<std::string> readOwnFile(const std::string& path, std::int64_t limit);

// The name of atomicWrite's temporary files, before their decimal digits.
inline constexpr std::string_view kPendingPrefix = ".pending-";

// The calls of the durable file operations whose failure cannot be
// provoked from outside, or whose order tests observe; tests replace them.
// They default to the real calls.
struct FileCalls {
  ssize_t (*write)(int, const void*, size_t) = ::write;
  int (*fsync)(int) = ::fsync;
  int (*close)(int) = ::close;
  int (*rename)(const char*, const char*) = ::rename;
  int (*mkdir)(const char*, mode_t) = ::mkdir;
};

// Creates `path` and its missing parents with `mode`, accepting a path that
// already names a directory or a symbolic link to one. Each directory that
// this call creates is made durable in its parent (makeNewDirectory).
// Returns the operating system's failure (a component that is not a
// directory, for example).
[[nodiscard]] std::error_code makeDirectories(const std::string& path, mode_t mode,
                                              const FileCalls& calls = {});

// Creates the one directory `path` with `mode`, failing with EEXIST where
// anything stands there already, then flushes its parent directory so that
// the new entry survives a crash of the machine.
[[nodiscard]] std::error_code makeNewDirectory(const std::string& path, mode_t mode,
                                               const FileCalls& calls = {});

// Replaces the file at `path` with `data`: a ".pending-<n>" file created
// exclusively with mode 0600 beside it is written, flushed and renamed over
// `path`, then the directory is flushed. A reader, or a machine restarted after
// a crash, finds the old content or the new, never a mix. On failure the old
// content stays and the temporary file is gone, unless only the final
// directory flush failed.
[[nodiscard]] std::error_code atomicWrite(const std::string& path, std::string_view data,
                                          const FileCalls& calls = {});

// Flushes the entries of directory `dir` to stable storage.
[[nodiscard]] std::error_code syncDirectory(const std::string& dir, const FileCalls& calls = {});

}  // namespace connector
