#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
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

// Why a directory, or a symbolic link on the way to one, is refused as a
// place for this program's state. Whoever may rename an entry of a directory
// on the way, or change a link followed there, could move the state away
// after a job has finished, and the job would run again.
enum class DirectoryFault {
  None,
  SymbolicLink,        // a symbolic link where a directory of this program must stand
  NotDirectory,        // something else than a directory
  OtherOwner,          // owned by another user than the real user id (getuid); on the way,
                       // owned by neither that user nor root
  WritableByOthers,    // other users may write into it (on the way: and no sticky bit
                       // keeps them from renaming what they do not own)
  WritableByGroup,     // its group may write into it and is not the user's alone
  WritableThroughAcl,  // its access control list may let another user write into it
};

// The rules of a directory on the way to a state directory (an ancestor, or
// one reached through a symbolic link), judged on its own status `st` (not
// following a link) and its descriptor `fd` (O_PATH will do): a directory or
// symbolic link of root or of the real user; a directory that no other user
// may write into, unless its sticky bit is set, which keeps others from
// renaming what they do not own (as in /tmp). A symbolic link's mode means
// nothing: only its owner can change it.
[[nodiscard]] DirectoryFault pathFault(const struct stat& st, int fd);

// The rules of a state directory, judged on its status (a user's own link to
// it is fine, and judged by pathFault) and its descriptor: a directory of the
// real user that no other user may write into, sticky bit or not, since
// whoever may write into it could take the names of the directories the
// connector keeps there first. A group that is the user's alone
// (isPrivateGroup) may write into it. Its mode is never changed, since it may
// be a home or project folder.
[[nodiscard]] DirectoryFault stateDirectoryFault(const struct stat& st, int fd);

// The rules of a private directory inside a state directory (the journal's,
// the relay's), judged on its status taken without following a symbolic link
// and its descriptor: not a link, and the rules of stateDirectoryFault, so
// that one found there may hold nothing another user put in. The connector
// then sets it to kPrivateDirectoryMode.
[[nodiscard]] DirectoryFault privateDirectoryFault(const struct stat& st, int fd);

// A part of the path to a state directory that breaks its rule.
struct PathFault {
  DirectoryFault fault = DirectoryFault::None;
  std::string path;             // as the walk reached it: the links before it resolved
  struct stat status {};        // its own status: a symbolic link's, not its target's
  bool stateDirectory = false;  // the state directory itself, not a part on the way
};

// What walking the path to a state directory found.
struct StatePath {
  // The first part, from "/" down, that breaks its rule; DirectoryFault::None
  // when none does.
  PathFault fault;
  // The first directory on the path that does not exist yet, as the path
  // reaches it; empty when the state directory exists.
  std::string missing;
  // The state directory, opened for reading, when it exists and every part
  // passed.
  std::optional<OpenedDirectory> opened;
};

// Walks `path` from "/" down as the kernel resolves it (a relative path from
// the working directory), judging each part that exists by its own status
// before going on through it: every directory on the way and every symbolic
// link followed by pathFault (at most 40 links, as the kernel follows), and
// the state directory by stateDirectoryFault. Creates nothing. The walk ends
// at the first fault or the first missing part. Fails as the system reports
// it where a part cannot be looked at (EACCES), where too many links are
// followed (ELOOP), where the state directory cannot be opened for reading,
// or with ENOENT where a symbolic link points to a directory that does not
// exist, or ".." follows one that does not: no directory is created there.
[[nodiscard]] Result<StatePath> walkStatePath(const std::string& path);

// Opens the state directory `path` after walkStatePath: ErrInvalid, creating
// nothing, for a part that breaks its rule; ENOTDIR for a part that is not a
// directory; the walk's other failures unchanged. A missing state directory
// is created with its missing parents, each by makeNewDirectory
// (kPrivateDirectoryMode). The result's path is `path` as given.
[[nodiscard]] Result<OpenedDirectory> openStateDirectory(const std::string& path,
                                                         const FileCalls& calls = {});

// Creates the new state directory `path` (kPrivateDirectoryMode) by
// makeNewDirectory in the directory that holds it, after walking the path to
// that directory as walkStatePath does with every part on the way: ErrInvalid,
// creating nothing, for a part that breaks its rule; ENOENT where that
// directory does not exist; EEXIST where anything stands at `path`.
[[nodiscard]] std::error_code makeNewStateDirectory(const std::string& path,
                                                    const FileCalls& calls = {});

// What openPrivateDirectory does when the directory is missing.
enum class IfMissing { Fail, Create };

// Opens the directory `name` in `parent` without following a symbolic link,
// judges the descriptor by privateDirectoryFault and sets the directory's mode
// to exactly kPrivateDirectoryMode. A missing one fails with ENOENT, or with
// IfMissing::Create is made by makeNewDirectory. ErrInvalid, leaving it as it
// was, for a symbolic link, a directory of another user or one that another
// user may write into; the operating system's failure for anything else in
// the way (ENOTDIR for a regular file). The result's path is `parent`'s path
// joined with `name`.
[[nodiscard]] Result<OpenedDirectory> openPrivateDirectory(const OpenedDirectory& parent,
                                                           const std::string& name,
                                                           IfMissing missing,
                                                           const FileCalls& calls = {});

// openStateDirectory and openPrivateDirectory for a reader that changes
// nothing: the same rules and failures, but a missing directory fails with
// ENOENT and is not made, and no mode is set, so that one its owner may not
// read fails with EACCES.
[[nodiscard]] Result<OpenedDirectory> inspectStateDirectory(const std::string& path);

// What inspectStateDirectory fails with after the walk `walked`; none when
// the walk opened the state directory. A reader that must also say which part
// broke its rule walks once (walkStatePath) and asks this.
[[nodiscard]] std::error_code stateRefusal(const StatePath& walked) noexcept;
[[nodiscard]] Result<OpenedDirectory> inspectPrivateDirectory(const OpenedDirectory& parent,
                                                              const std::string& name);

// Creates the one directory `name` in the open directory `parentFd`, failing
// with EEXIST where anything stands there already; sets it to exactly `mode`
// whatever the file-creation mask, then flushes the parent so that the new
// entry survives a crash of the machine. Returns the new directory, opened
// close-on-exec.
[[nodiscard]] Result<Fd> makeNewDirectory(int parentFd, const std::string& name, mode_t mode,
                                          const FileCalls& calls = {});

}  // namespace connector
