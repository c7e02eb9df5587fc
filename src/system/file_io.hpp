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
// read (ENOENT for a missing file); ErrInvalid above the limit.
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

// A directory opened once. Everything inside it is reached through `fd`, so
// that a rename, or a symbolic link put where it was found, changes nothing
// afterwards; `path` is the path it was opened by, and only names it.
struct OpenDirectory {
  Fd fd;
  std::string path;
};

// Why a directory is refused as a place for this program's state.
enum class DirectoryFault {
  None,
  SymbolicLink,      // a symbolic link where the directory itself must stand
  NotDirectory,      // something else than a directory
  OtherOwner,        // owned by another user than the real user id (getuid)
  WritableByOthers,  // its group or other users may write into it
};

// The rules of a state directory, judged on its status with symbolic links
// followed (a user's own link to it is fine): a directory of the real user
// that neither its group nor others may write into. Its mode is never
// changed, since it may be a home or project folder.
[[nodiscard]] DirectoryFault stateDirectoryFault(const struct stat& st) noexcept;

// The rules of a private directory inside a state directory (the journal's,
// the relay's), judged on its status taken without following a symbolic
// link: a directory, not a link, of the real user. Its mode is not judged:
// the connector sets it to 0700.
[[nodiscard]] DirectoryFault privateDirectoryFault(const struct stat& st) noexcept;

// Opens the state directory `path`, following symbolic links, after creating
// it and its missing parents with makeDirectories (0700) when it is missing.
// ErrInvalid, changing nothing, when what was opened breaks the rules of
// stateDirectoryFault; other failures as the system reports them (ENOTDIR for
// a file in the way). The result's path is `path` as given.
[[nodiscard]] Result<OpenDirectory> openStateDirectory(const std::string& path,
                                                       const FileCalls& calls = {});

// What openPrivateDirectory does when the directory is missing.
enum class IfMissing { Fail, Create };

// Opens the directory `name` in `parent` without following a symbolic link,
// judges the descriptor by privateDirectoryFault and sets the directory's mode
// to exactly 0700. A missing one fails with ENOENT, or with IfMissing::Create
// is made by makeNewDirectory (0700). ErrInvalid, leaving it as it was, for a
// symbolic link or a directory of another user; the operating system's
// failure for anything else in the way (ENOTDIR for a regular file). The
// result's path is `parent`'s path joined with `name`.
[[nodiscard]] Result<OpenDirectory> openPrivateDirectory(const OpenDirectory& parent,
                                                         const std::string& name, IfMissing missing,
                                                         const FileCalls& calls = {});

// Creates `path` and its missing parents with makeNewDirectory, accepting a
// path that already names a directory or a symbolic link to one. Returns the
// operating system's failure (a component that is not a directory, for
// example).
[[nodiscard]] std::error_code makeDirectories(const std::string& path, mode_t mode,
                                              const FileCalls& calls = {});

// Creates the one directory `name` in the open directory `parentFd`, failing
// with EEXIST where anything stands there already; sets it to exactly `mode`
// whatever the file-creation mask, then flushes the parent so that the new
// entry survives a crash of the machine. Returns the new directory, opened
// close-on-exec.
[[nodiscard]] Result<Fd> makeNewDirectory(int parentFd, const std::string& name, mode_t mode,
                                          const FileCalls& calls = {});

// makeNewDirectory for `path`, in the directory that holds it.
[[nodiscard]] std::error_code makeNewDirectory(const std::string& path, mode_t mode,
                                               const FileCalls& calls = {});

// Replaces the file `name` in the open directory `dirFd` with `data`: a
// ".pending-<n>" file created exclusively with mode 0600 beside it is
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

}  // namespace connector
