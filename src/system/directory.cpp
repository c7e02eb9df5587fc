#include "system/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/accounts.hpp"
#include "system/fd.hpp"
#include "system/path.hpp"
#include "system/text.hpp"

namespace connector {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A part of a path opened only to be judged and gone through: a symbolic
// link is opened itself, nothing is read, and no device acts on an open.
constexpr int kPartFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The symbolic links one walk follows at most, as the kernel does in one lookup.
constexpr int kMaxLinks = 40;

// How often openStateDirectory walks again after another process has made a
// directory that it was about to make.
constexpr int kMaxWalks = 8;

// Whether a directory's sticky bit counts: on the way to a state directory
// it keeps others from renaming what they do not own; in a state directory
// they could still take the names the connector uses first.
enum class Sticky { Guards, DoesNotCount };

// Whether the directory open at `fd` may carry an access control list, whose
// users and groups the group bits of its mode then stand for: a list that
// cannot be looked at counts as one.
bool mayHaveAccessList(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

// Who besides the real user may write into the directory of status `st`:
// whoever may write into it may rename what it holds.
DirectoryFault writersFault(const struct stat& st, int fd, Sticky sticky) {
  if (sticky == Sticky::Guards && (st.st_mode & S_ISVTX) != 0) return DirectoryFault::None;
  if ((st.st_mode & S_IWOTH) != 0) return DirectoryFault::WritableByOthers;
  if ((st.st_mode & S_IWGRP) == 0) return DirectoryFault::None;
  if (!isPrivateGroup(groupMembers(st.st_gid, ::getuid()))) return DirectoryFault::WritableByGroup;
  if (mayHaveAccessList(fd)) return DirectoryFault::WritableThroughAcl;
  return DirectoryFault::None;
}

// Opens the directory `name` in `parentFd` without following a symbolic link.
// A directory of this user that its owner may not read (made under a strict
// creation mask, or set so by hand) is set to `mode` first, again without
// following a link; anything else keeps the open's failure.
[[nodiscard]] Result<Fd> openDirectoryAt(int parentFd, const std::string& name, mode_t mode) {
  Fd fd(::openat(parentFd, name.c_str(), kDirectoryFlags));
  if (fd) return fd;
  const std::error_code opened = lastError();
  if (opened != std::errc::permission_denied) return fail(opened);
  const Fd part(::openat(parentFd, name.c_str(), kPartFlags));
  struct stat st {};
  if (!part || ::fstat(part.get(), &st) != 0 ||
      privateDirectoryFault(st, part.get()) != DirectoryFault::None ||
      ::fchmodat(parentFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(opened);
  }
  fd.reset(::openat(parentFd, name.c_str(), kDirectoryFlags));
  if (!fd) return fail(lastError());
  return fd;
}

// What the connector returns for a part of a path that breaks its rule.
[[nodiscard]] std::error_code refusal(DirectoryFault fault) noexcept {
  if (fault == DirectoryFault::None) return {};
  if (fault == DirectoryFault::NotDirectory) return systemError(ENOTDIR);
  return ErrInvalid;
}

// What opening the private directory `name` in `parentFd` failed with, as
// `opened`: a symbolic link is refused whatever it points to, and never
// followed; a directory that breaks the rules is refused even where it cannot
// be opened; anything else keeps the open's failure.
[[nodiscard]] std::error_code openFailure(int parentFd, const std::string& name,
                                          std::error_code opened) {
  const Fd part(::openat(parentFd, name.c_str(), kPartFlags));
  struct stat st {};
  const DirectoryFault fault = part && ::fstat(part.get(), &st) == 0
                                   ? privateDirectoryFault(st, part.get())
                                   : DirectoryFault::None;
  if (fault != DirectoryFault::None && fault != DirectoryFault::NotDirectory) return ErrInvalid;
  return opened;
}

// One name of a path still to be walked.
// Where a part of a path comes from.
enum class Source { Path, LinkTarget };

struct Part {
  std::string name;
  Source source;
};

// Puts the names of `path` in front of `parts`, in their order; "." and
// empty names change nothing.
void putInFront(std::deque<Part>& parts, std::string_view path, Source source) {
  std::vector<Part> names;
  while (!path.empty()) {
    const std::string_view name = takePiece(path, "/");
    if (!name.empty() && name != ".") names.push_back({std::string(name), source});
  }
  parts.insert(parts.begin(), names.begin(), names.end());
}

// The target of the symbolic link open at `fd` (O_PATH, not followed).
[[nodiscard]] Result<std::string> linkTarget(int fd) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return fail(lastError());
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(2 * target.size());
  }
}

// The working directory's absolute path, through getcwd: the C library sizes
// the text itself, so a path of any length is read whole.
[[nodiscard]] Result<std::string> workingDirectory() {
  char* const text = ::getcwd(nullptr, 0);
  if (text == nullptr) return fail(lastError());
  std::string cwd = text;
  ::free(text);
  return cwd;
}

// What the last part of a walked path is.
enum class LastPart { StateDirectory, OnTheWay };

// Where a walk ended.
struct Walked {
  Fd dir;                         // O_PATH: the last directory reached, which passed
  std::string dirPath;            // its path as reached
  std::vector<std::string> rest;  // the names missing below it; empty when it is the path's end
  PathFault fault;                // the part that broke its rule, if one did
};

// One walk of a path, part by part from "/", as walkStatePath describes.
class Walk {
 public:
  explicit Walk(LastPart judged) : last(judged) {}

  // Walks the path, judging its last part as `last` says, and stops at the
  // first part that breaks its rule or is missing.
  [[nodiscard]] Result<Walked> run(const std::string& path) {
    putInFront(parts, path, Source::Path);
    if (!isAbsolutePath(path)) {
      auto cwd = workingDirectory();
      if (!cwd) return fail(cwd.error());
      putInFront(parts, *cwd, Source::Path);
    }
    auto rooted = fromRoot();
    if (!rooted) return fail(rooted.error());
    if (!*rooted) return std::move(walked);
    for (int links = 0; !parts.empty();) {
      const Part part = std::move(parts.front());
      parts.pop_front();
      Fd next(::openat(walked.dir.get(), part.name.c_str(), kPartFlags));
      if (!next) {
        if (errno != ENOENT) return fail(lastError());
        return missingFrom(part);
      }
      const std::string partPath = joinPath(walked.dirPath, part.name);
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return fail(lastError());
      if (!passes(st, next, partPath)) return std::move(walked);
      if (!S_ISLNK(st.st_mode)) {
        walked.dir = std::move(next);
        walked.dirPath = partPath;
        continue;
      }
      if (++links > kMaxLinks) return fail(systemError(ELOOP));
      auto target = linkTarget(next.get());
      if (!target) return fail(target.error());
      putInFront(parts, *target, Source::LinkTarget);
      if (isAbsolutePath(*target)) {
        rooted = fromRoot();
        if (!rooted) return fail(rooted.error());
        if (!*rooted) return std::move(walked);
      }
    }
    return std::move(walked);
  }

 private:
  // Judges the part open at `fd`, of status `st`, reached as `partPath`; true
  // when it passes.
  bool passes(const struct stat& st, const Fd& fd, const std::string& partPath) {
    const bool isState = parts.empty() && last == LastPart::StateDirectory && !S_ISLNK(st.st_mode);
    const DirectoryFault fault =
        isState ? stateDirectoryFault(st, fd.get()) : pathFault(st, fd.get());
    if (fault == DirectoryFault::None) return true;
    walked.fault = PathFault{fault, partPath, st, isState};
    return false;
  }

  // Goes on from "/", if it passes.
  [[nodiscard]] Result<bool> fromRoot() {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root || ::fstat(root.get(), &st) != 0) return fail(lastError());
    if (!passes(st, root, "/")) return false;
    walked.dir = std::move(root);
    walked.dirPath = joined("/", "");
    return true;
  }

  // Ends the walk at `part`, which is missing: it and the parts after it are
  // what is left to make. Only the names of the path itself are made: never a
  // link's target, and never a directory that ".." would climb out of again.
  [[nodiscard]] Result<Walked> missingFrom(const Part& part) {
    if (part.source == Source::LinkTarget) return fail(systemError(ENOENT));
    walked.rest.push_back(part.name);
    for (const Part& after : parts) {
      if (after.name == "..") return fail(systemError(ENOENT));
      walked.rest.push_back(after.name);
    }
    return std::move(walked);
  }

  const LastPart last;
  std::deque<Part> parts;
  Walked walked;
};

// Walks `path` as walkStatePath describes, judging its last part as `last`
// says, and stops at the first part that breaks its rule or is missing.
[[nodiscard]] Result<Walked> walk(const std::string& path, LastPart last) {
  return Walk(last).run(path);
}

}  // namespace

DirectoryFault pathFault(const struct stat& st, int fd) {
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return DirectoryFault::NotDirectory;
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return DirectoryFault::OtherOwner;
  if (S_ISLNK(st.st_mode)) return DirectoryFault::None;
  return writersFault(st, fd, Sticky::Guards);
}

DirectoryFault stateDirectoryFault(const struct stat& st, int fd) {
  if (!S_ISDIR(st.st_mode)) return DirectoryFault::NotDirectory;
  // The real user id: the one who started the connector, even through a
  // set-user-id wrapper.
  if (st.st_uid != ::getuid()) return DirectoryFault::OtherOwner;
  return writersFault(st, fd, Sticky::DoesNotCount);
}

DirectoryFault privateDirectoryFault(const struct stat& st, int fd) {
  if (S_ISLNK(st.st_mode)) return DirectoryFault::SymbolicLink;
  return stateDirectoryFault(st, fd);
}

Result<StatePath> walkStatePath(const std::string& path) {
  auto walked = walk(path, LastPart::StateDirectory);
  if (!walked) return fail(walked.error());
  StatePath found;
  found.fault = std::move(walked->fault);
  if (found.fault.fault != DirectoryFault::None) return found;
  if (!walked->rest.empty()) {
    found.missing = joinPath(walked->dirPath, walked->rest.front());
    return found;
  }
  Fd fd(::openat(walked->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(lastError());
  found.opened = OpenedDirectory{std::move(fd), path};
  return found;
}

Result<OpenedDirectory> openStateDirectory(const std::string& path, const FileCalls& calls) {
  for (int walks = 1;; ++walks) {
    auto walked = walk(path, LastPart::StateDirectory);
    if (!walked) return fail(walked.error());
    if (auto ec = refusal(walked->fault.fault)) return fail(ec);
    Fd dir(::openat(walked->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(lastError());
    bool raced = false;
    for (const std::string& name : walked->rest) {
      auto made = makeNewDirectory(dir.get(), name, kPrivateDirectoryMode, calls);
      // Another process made it meanwhile: walk again, to judge what it made.
      if (!made && made.error() == std::errc::file_exists && walks < kMaxWalks) {
        raced = true;
        break;
      }
      if (!made) return fail(made.error());
      dir = std::move(*made);
    }
    if (raced) continue;
    // The descriptor is judged, not the name: it is what everything goes through.
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(lastError());
    if (auto ec = refusal(stateDirectoryFault(st, dir.get()))) return fail(ec);
    return OpenedDirectory{std::move(dir), path};
  }
}

std::error_code makeNewStateDirectory(const std::string& path, const FileCalls& calls) {
  const SplitPath split = splitPath(path);
  auto walked = walk(split.parent, LastPart::OnTheWay);
  if (!walked) return walked.error();
  if (auto ec = refusal(walked->fault.fault)) return ec;
  if (!walked->rest.empty()) return systemError(ENOENT);
  Fd parent(::openat(walked->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return lastError();
  auto made = makeNewDirectory(parent.get(), split.name, kPrivateDirectoryMode, calls);
  return made ? std::error_code() : made.error();
}

Result<OpenedDirectory> openPrivateDirectory(const OpenedDirectory& parent, const std::string& name,
                                             IfMissing missing, const FileCalls& calls) {
  const int parentFd = parent.fd.get();
  auto opened = openDirectoryAt(parentFd, name, kPrivateDirectoryMode);
  if (!opened && opened.error() == std::errc::no_such_file_or_directory &&
      missing == IfMissing::Create) {
    opened = makeNewDirectory(parentFd, name, kPrivateDirectoryMode, calls);
    // Another process may have made it meanwhile.
    if (!opened && opened.error() == std::errc::file_exists) {
      opened = openDirectoryAt(parentFd, name, kPrivateDirectoryMode);
    }
  }
  if (!opened) return fail(openFailure(parentFd, name, opened.error()));
  // The descriptor is judged, not the name: it is what everything goes through.
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(lastError());
  if (privateDirectoryFault(st, opened->get()) != DirectoryFault::None) return fail(ErrInvalid);
  if (::fchmod(opened->get(), kPrivateDirectoryMode) != 0) return fail(lastError());
  return OpenedDirectory{std::move(*opened), joinPath(parent.path, name)};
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

std::error_code stateRefusal(const StatePath& walked) noexcept {
  if (auto ec = refusal(walked.fault.fault)) return ec;
  if (!walked.opened) return systemError(ENOENT);
  return {};
}

Result<OpenedDirectory> inspectStateDirectory(const std::string& path) {
  auto walked = walkStatePath(path);
  if (!walked) return fail(walked.error());
  if (auto ec = stateRefusal(*walked)) return fail(ec);
  return std::move(*walked->opened);
}

Result<OpenedDirectory> inspectPrivateDirectory(const OpenedDirectory& parent,
                                                const std::string& name) {
  Fd fd(::openat(parent.fd.get(), name.c_str(), kDirectoryFlags));
  if (!fd) return fail(openFailure(parent.fd.get(), name, lastError()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(lastError());
  if (privateDirectoryFault(st, fd.get()) != DirectoryFault::None) return fail(ErrInvalid);
  return OpenedDirectory{std::move(fd), joinPath(parent.path, name)};
}

}  // namespace connector
