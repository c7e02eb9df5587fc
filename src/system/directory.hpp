#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <system_error>

#include "system/error.hpp"
#include "system/fd.hpp"
#include "system/file_io.hpp"

// The rules for trusting a directory with this program's state, and the
// openers that apply them once and hand out the directory's descriptor.
namespace connector {

// The mode of every directory this program makes, whatever the file-creation
// mask: only its owner may enter it.
inline constexpr mode_t kPrivateDirectoryMode = 0700;

// A directory opened once. Everything inside it is reached through `fd`, so
// that a rename, or a symbolic link put where it was found, changes nothing
// afterwards; `path` is the path it was opened by, and only names it.
struct OpenedDirectory {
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
// the connector sets it to kPrivateDirectoryMode.
[[nodiscard]] DirectoryFault privateDirectoryFault(const struct stat& st) noexcept;

// Opens the state directory `path`, following symbolic links, after creating
// it and its missing parents with makeDirectories (kPrivateDirectoryMode) when it is missing.
// ErrInvalid, changing nothing, when what was opened breaks the rules of
// stateDirectoryFault; other failures as the system reports them (ENOTDIR for
// a file in the way). The result's path is `path` as given.
[[nodiscard]] Result<OpenedDirectory> openStateDirectory(const std::string& path,
                                                         const FileCalls& calls = {});

// What openPrivateDirectory does when the directory is missing.
enum class IfMissing { Fail, Create };

// Opens the directory `name` in `parent` without following a symbolic link,
// judges the descriptor by privateDirectoryFault and sets the directory's mode
// to exactly kPrivateDirectoryMode. A missing one fails with ENOENT, or with IfMissing::Create
// is made by makeNewDirectory. ErrInvalid, leaving it as it was, for a
// symbolic link or a directory of another user; the operating system's
// failure for anything else in the way (ENOTDIR for a regular file). The
// result's path is `parent`'s path joined with `name`.
[[nodiscard]] Result<OpenedDirectory> openPrivateDirectory(const OpenedDirectory& parent,
                                                           const std::string& name,
                                                           IfMissing missing,
                                                           const FileCalls& calls = {});

// openStateDirectory and openPrivateDirectory for a reader that changes
// nothing: the same rules and failures, but a missing directory fails with
// ENOENT and is not made, and no mode is set, so that one its owner may not
// read fails with EACCES.
[[nodiscard]] Result<OpenedDirectory> inspectStateDirectory(const std::string& path);
[[nodiscard]] Result<OpenedDirectory> inspectPrivateDirectory(const OpenedDirectory& parent,
                                                              const std::string& name);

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

}  // namespace connector
