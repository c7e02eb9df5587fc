#include "system/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "system/fd.hpp"
#include "system/path.hpp"

namespace connector {
namespace {

[[nodiscard]] std::error_code systemError(int value) noexcept {
  return {value, std::system_category()};
}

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

}  // namespace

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

Result<OpenedDirectory> openStateDirectory(const std::string& path, const FileCalls& calls) {
  // Symbolic links are followed here: what counts is the directory reached.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    if (auto ec = makeDirectories(path, kPrivateDirectoryMode, calls)) return fail(ec);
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
  return OpenedDirectory{std::move(fd), path};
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
  if (::fchmod(opened->get(), kPrivateDirectoryMode) != 0) return fail(lastError());
  return OpenedDirectory{std::move(*opened), joinPath(parent.path, name)};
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

Result<OpenedDirectory> inspectStateDirectory(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    const std::error_code opened = lastError();
    const bool foreign =
        ::stat(path.c_str(), &st) == 0 && stateDirectoryFault(st) == DirectoryFault::OtherOwner;
    return fail(foreign ? std::error_code(ErrInvalid) : opened);
  }
  if (::fstat(fd.get(), &st) != 0) return fail(lastError());
  if (stateDirectoryFault(st) != DirectoryFault::None) return fail(ErrInvalid);
  return OpenedDirectory{std::move(fd), path};
}

Result<OpenedDirectory> inspectPrivateDirectory(const OpenedDirectory& parent,
                                                const std::string& name) {
  struct stat st {};
  Fd fd(::openat(parent.fd.get(), name.c_str(), kDirectoryFlags));
  if (!fd) {
    const std::error_code opened = lastError();
    const DirectoryFault fault =
        ::fstatat(parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            ? privateDirectoryFault(st)
            : DirectoryFault::None;
    const bool refused =
        fault == DirectoryFault::SymbolicLink || fault == DirectoryFault::OtherOwner;
    return fail(refused ? std::error_code(ErrInvalid) : opened);
  }
  if (::fstat(fd.get(), &st) != 0) return fail(lastError());
  if (privateDirectoryFault(st) != DirectoryFault::None) return fail(ErrInvalid);
  return OpenedDirectory{std::move(fd), joinPath(parent.path, name)};
}

}  // namespace connector
