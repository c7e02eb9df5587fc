#include "system/directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "system/accounts.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using testutil::entries;
using testutil::modeOf;
using testutil::readFile;
using testutil::writeFile;

// The test's directory, and that directory opened, for what is made in it.
class DirectoryTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir.path(name); }

  testutil::TempDir dir;
  Fd dirFd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

TEST_F(DirectoryTest, OpenStateDirectoryCreatesMissingParentsPrivately) {
  for (const mode_t mask : {0000u, 0277u, 0777u}) {
    SCOPED_TRACE(mask);
    const mode_t oldMask = ::umask(mask);
    auto opened = openStateDirectory(path("a/b//c/"));
    ::umask(oldMask);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->path, path("a/b//c/"));
    for (const char* name : {"a", "a/b", "a/b/c"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(std::filesystem::is_directory(path(name)));
      EXPECT_EQ(modeOf(path(name)), 0700u);
    }
    std::filesystem::remove_all(path("a"));
  }
}

// A relative path starts at the working directory, whose path comes from the
// system; a working directory that has been removed has none, and nothing is
// made.
TEST_F(DirectoryTest, RelativeStateDirectoryStartsAtTheWorkingDirectory) {
  const int saved = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::mkdir(path("cwd").c_str(), 0700), 0);
  ASSERT_EQ(::chdir(path("cwd").c_str()), 0);
  auto opened = openStateDirectory("a/b");
  const bool made = opened.has_value() && std::filesystem::is_directory(path("cwd/a/b"));

  ASSERT_EQ(::mkdir(path("gone").c_str(), 0700), 0);
  ASSERT_EQ(::chdir(path("gone").c_str()), 0);
  ASSERT_EQ(::rmdir(path("gone").c_str()), 0);
  auto orphaned = openStateDirectory("c");
  ASSERT_EQ(::fchdir(saved), 0);
  ::close(saved);

  EXPECT_TRUE(made) << (opened ? "" : opened.error().message());
  EXPECT_EQ(modeOf(path("cwd/a")), 0700u);
  ASSERT_FALSE(orphaned.has_value());
  EXPECT_EQ(orphaned.error(), std::errc::no_such_file_or_directory);
}

// The path of an open descriptor, as the kernel names it.
std::string pathOf(int fd) {
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// The durable steps of directory creation, in order, as the FileCalls seam
// sees them: "mkdir <path>" and "fsync <path of the descriptor>".
std::vector<std::string> directorySteps;

FileCalls recordingDirectorySteps() {
  FileCalls calls;
  calls.mkdirat = [](int fd, const char* name, mode_t mode) {
    directorySteps.push_back("mkdir " + pathOf(fd) + "/" + name);
    return ::mkdirat(fd, name, mode);
  };
  calls.fsync = [](int fd) {
    directorySteps.push_back("fsync " + pathOf(fd));
    return ::fsync(fd);
  };
  return calls;
}

// A new directory is an entry of its parent: each one created is flushed
// into its parent before anything goes into it, and only a created one.
TEST_F(DirectoryTest, EachCreatedDirectoryIsFlushedIntoItsParent) {
  const FileCalls calls = recordingDirectorySteps();
  ASSERT_EQ(::mkdir(path("a").c_str(), 0700), 0);
  const std::string root = std::filesystem::canonical(dir.path()).string();

  directorySteps.clear();
  ASSERT_TRUE(openStateDirectory(path("a/b/c/"), calls).has_value());
  EXPECT_EQ(directorySteps,
            (std::vector<std::string>{"mkdir " + root + "/a/b", "fsync " + root + "/a",
                                      "mkdir " + root + "/a/b/c", "fsync " + root + "/a/b"}));

  directorySteps.clear();
  ASSERT_TRUE(openStateDirectory(path("a/b/c"), calls).has_value());
  EXPECT_EQ(directorySteps, std::vector<std::string>{});

  directorySteps.clear();
  ASSERT_EQ(makeNewStateDirectory(path("new"), calls), std::error_code());
  EXPECT_EQ(directorySteps, (std::vector<std::string>{"mkdir " + root + "/new", "fsync " + root}));

  directorySteps.clear();
  EXPECT_EQ(makeNewStateDirectory(path("new"), calls), std::errc::file_exists);
  EXPECT_EQ(directorySteps, std::vector<std::string>{"mkdir " + root + "/new"});

  // Relative to an open directory, the new one comes back open.
  directorySteps.clear();
  auto made = makeNewDirectory(dirFd.get(), "at", 0700, calls);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(pathOf(made->get()), root + "/at");
  EXPECT_EQ(directorySteps, (std::vector<std::string>{"mkdir " + root + "/at", "fsync " + root}));
}

TEST_F(DirectoryTest, FailedDirectoryCreationIsReported) {
  FileCalls badMkdir, badSync;
  badMkdir.mkdirat = [](int, const char*, mode_t) {
    errno = EIO;
    return -1;
  };
  badSync.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  auto made = makeNewDirectory(dirFd.get(), "x", 0700, badMkdir);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), testutil::systemError(EIO));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
  // The directory stays when only the flush of its parent failed.
  EXPECT_EQ(makeNewStateDirectory(path("y"), badSync), testutil::systemError(EIO));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"y"});
}

TEST_F(DirectoryTest, OpenStateDirectoryAcceptsDirectoriesAndRefusesOtherEntries) {
  ASSERT_EQ(::mkdir(path("existing").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("existing").c_str(), path("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("existing", path("relative").c_str()), 0);
  writeFile(path("file"), "x");
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);

  for (const char* name : {"existing", "to-dir", "relative", "to-dir/../existing"}) {
    SCOPED_TRACE(name);
    auto opened = openStateDirectory(path(name));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(modeOf(path("existing")), 0755u);  // accepting is not tightening
  }
  // Nothing is made through a link, nor where ".." would climb out of it.
  const std::pair<const char*, int> refused[] = {
      {"file", ENOTDIR},        {"file/sub", ENOTDIR},       {"dangling", ENOENT},
      {"dangling/sub", ENOENT}, {"new/../existing", ENOENT},
  };
  for (const auto& [name, error] : refused) {
    SCOPED_TRACE(name);
    auto opened = openStateDirectory(path(name));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), testutil::systemError(error));
  }
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"dangling", "existing", "file", "relative", "to-dir"}));
  EXPECT_EQ(readFile(path("file")), "x");
}

// An id that plays another user and, as nobody's primary group, a group
// shared with that user.
constexpr uid_t kOther = 65534;

TEST_F(DirectoryTest, OpenStateDirectoryRefusesWhatOthersOwnOrMayWrite) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  writeFile(path("file"), "x");
  struct Case {
    const char* name;
    mode_t mode;  // 0: not made here
    uid_t owner;  // 0: this user
    gid_t group;  // 0: the test directory's
    std::error_code want;
  };
  const Case cases[] = {
      {"own", 0700, 0, 0, {}},
      {"readable", 0755, 0, 0, {}},
      {"group-writable", 0770, 0, kOther, ErrInvalid},
      {"other-writable", 0703, 0, 0, ErrInvalid},
      {"shared", 01777, 0, 0, ErrInvalid},
      {"foreign", 0700, kOther, 0, ErrInvalid},
      {"file", 0, 0, 0, testutil::systemError(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode != 0) {
      ASSERT_EQ(::mkdir(path(c.name).c_str(), 0700), 0);
      ASSERT_EQ(::chmod(path(c.name).c_str(), c.mode), 0);
      ASSERT_EQ(::chown(path(c.name).c_str(), c.owner == 0 ? ::getuid() : c.owner,
                        c.group == 0 ? static_cast<gid_t>(-1) : c.group),
                0);
    }
    const std::string link = path(std::string("link-to-") + c.name);
    ASSERT_EQ(::symlink(path(c.name).c_str(), link.c_str()), 0);
    for (const std::string& via : {path(c.name), link}) {
      auto opened = openStateDirectory(via);
      EXPECT_EQ(opened ? std::error_code() : opened.error(), c.want) << via;
      if (opened) {
        EXPECT_EQ(opened->path, via);
      }
    }
    if (c.mode != 0) {
      EXPECT_EQ(modeOf(path(c.name)), c.mode);
    }
  }

  // A missing one is made with its missing parents, 0700 whatever the mask.
  const mode_t oldMask = ::umask(0277);
  auto made = openStateDirectory(path("new/state"));
  ::umask(oldMask);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(modeOf(path("new")), 0700u);
  EXPECT_EQ(modeOf(path("new/state")), 0700u);
}

// Every directory on the way to the state directory, and every symbolic link
// followed there, is judged before anything is made: whoever may rename an
// entry on the way could move the state away. The walk names the part at
// fault; a refusal leaves everything as it was.
TEST_F(DirectoryTest, EveryPartOfThePathIsJudgedBeforeAnythingIsMade) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  // Makes the directory `name` of `mode`, owned by `owner` and `group`.
  const auto make = [&](const std::string& name, mode_t mode, uid_t owner = 0,
                        gid_t group = static_cast<gid_t>(-1)) {
    ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0) << name;
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
    ASSERT_EQ(::chown(path(name).c_str(), owner, group), 0);
  };
  make("shared", 0775, 0, kOther);
  make("open", 0777);
  make("sticky", 01777);
  make("foreign", 0755, kOther);
  make("foreign/own", 0755);
  make("fine", 0755);
  ASSERT_EQ(::symlink(path("fine").c_str(), path("their-link").c_str()), 0);
  ASSERT_EQ(::lchown(path("their-link").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::symlink(path("shared").c_str(), path("to-shared").c_str()), 0);
  ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);

  struct Case {
    const char* state;
    DirectoryFault fault;
    const char* at;  // the part named, within the test directory
    bool stateDirectory;
  };
  const Case cases[] = {
      {"shared/state", DirectoryFault::WritableByGroup, "shared", false},
      {"open/state", DirectoryFault::WritableByOthers, "open", false},
      {"foreign/own/state", DirectoryFault::OtherOwner, "foreign", false},
      {"their-link", DirectoryFault::OtherOwner, "their-link", false},
      {"their-link/state", DirectoryFault::OtherOwner, "their-link", false},
      {"to-shared/state", DirectoryFault::WritableByGroup, "shared", false},
      {"shared", DirectoryFault::WritableByGroup, "shared", true},
      {"sticky", DirectoryFault::WritableByOthers, "sticky", true},
  };
  const auto before = entries(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto walked = walkStatePath(path(c.state));
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    EXPECT_EQ(walked->fault.fault, c.fault);
    EXPECT_EQ(walked->fault.path, path(c.at));
    EXPECT_EQ(walked->fault.stateDirectory, c.stateDirectory);
    EXPECT_FALSE(walked->opened.has_value());

    auto opened = openStateDirectory(path(c.state));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), ErrInvalid);
    if (!c.stateDirectory) {
      EXPECT_EQ(makeNewStateDirectory(path(c.state) + "/new"), ErrInvalid);
    }
  }
  EXPECT_EQ(entries(dir.path()), before);
  EXPECT_EQ(entries(path("shared")), std::vector<std::string>{});
  EXPECT_EQ(entries(path("foreign/own")), std::vector<std::string>{});

  auto looped = walkStatePath(path("loop/state"));
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error(), testutil::systemError(ELOOP));

  // A sticky directory keeps others from renaming what they do not own: on
  // the way it is fine, as /tmp is. So is root's link, and a directory
  // reached through a link of one's own.
  ASSERT_EQ(::symlink(path("fine").c_str(), path("root-link").c_str()), 0);
  const std::pair<const char*, const char*> fine[] = {
      {"sticky/state", "sticky/state"}, {"root-link/a", "fine/a"}, {"fine/b", "fine/b"}};
  for (const auto& [state, reached] : fine) {
    SCOPED_TRACE(state);
    auto walked = walkStatePath(path(state));
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    EXPECT_EQ(walked->fault.fault, DirectoryFault::None);
    EXPECT_EQ(walked->missing, path(reached));
    auto opened = openStateDirectory(path(state));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(modeOf(path(reached)), 0700u);
  }
  auto walked = walkStatePath(path("root-link/a"));
  ASSERT_TRUE(walked.has_value() && walked->opened.has_value());
  EXPECT_EQ(walked->missing, "");
}

// The group bits of a directory with an access control list are the list's
// mask: a user named in it may write although the group is the user's own.
TEST_F(DirectoryTest, AnAccessListThatMayLetAnotherUserWriteIsRefused) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  if (!isPrivateGroup(groupMembers(::getgid(), ::getuid()))) {
    GTEST_SKIP() << "group " << ::getgid() << " is not this user's alone";
  }
  ASSERT_EQ(::mkdir(path("listed").c_str(), 0700), 0);
  ASSERT_EQ(::chown(path("listed").c_str(), ::getuid(), ::getgid()), 0);
  ASSERT_EQ(::chmod(path("listed").c_str(), 0770), 0);
  // In its own group, writable by the group: the user's alone.
  ASSERT_TRUE(openStateDirectory(path("listed")).has_value());

  // The kernel's form of "user::rwx user:65534:rwx group::r-x mask::rwx other::---".
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kNoId = 0xffffffff;
  const Entry list[] = {
      {0x01, 7, kNoId}, {0x02, 7, kOther}, {0x04, 5, kNoId}, {0x10, 7, kNoId}, {0x20, 0, kNoId}};
  std::string value(4, '\0');
  value[0] = 2;  // the version, little-endian
  value.append(reinterpret_cast<const char*>(list), sizeof list);
  if (::setxattr(path("listed").c_str(), "system.posix_acl_access", value.data(), value.size(),
                 0) != 0) {
    GTEST_SKIP() << "access control lists cannot be set here: " << std::strerror(errno);
  }
  EXPECT_EQ(modeOf(path("listed")), 0770u);
  auto walked = walkStatePath(path("listed"));
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->fault.fault, DirectoryFault::WritableThroughAcl);
  auto opened = openStateDirectory(path("listed"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ErrInvalid);
}

// A directory found inside the state directory may hold what another user
// put there while that user could write into it: it is refused, not tightened.
TEST_F(DirectoryTest, OpenPrivateDirectoryTakesOnlyAnOwnPlainDirectoryAndMakesIt0700) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  const OpenedDirectory parent{Fd(::dup(dirFd.get())), dir.path()};
  ASSERT_EQ(::mkdir(path("own").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("own").c_str(), 02755), 0);
  ASSERT_EQ(::mkdir(path("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("open").c_str(), 0757), 0);
  ASSERT_EQ(::mkdir(path("shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("shared").c_str(), 0775), 0);
  ASSERT_EQ(::chown(path("shared").c_str(), ::getuid(), 65534), 0);
  ASSERT_EQ(::mkdir(path("foreign").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path("foreign").c_str(), 0777), 0);
  ASSERT_EQ(::chown(path("foreign").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir(path("target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  writeFile(path("file"), "x");

  auto own = openPrivateDirectory(parent, "own", IfMissing::Fail);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(own->path, path("own"));
  EXPECT_EQ(modeOf(path("own")), 0700u);

  const std::pair<const char*, std::error_code> refused[] = {
      {"foreign", ErrInvalid},
      {"open", ErrInvalid},
      {"shared", ErrInvalid},
      {"link", ErrInvalid},
      {"dangling", ErrInvalid},
      {"file", testutil::systemError(ENOTDIR)},
      {"missing", testutil::systemError(ENOENT)},
  };
  for (const auto& [name, want] : refused) {
    SCOPED_TRACE(name);
    for (const IfMissing missing : {IfMissing::Fail, IfMissing::Create}) {
      if (missing == IfMissing::Create && std::string(name) == "missing") continue;
      auto opened = openPrivateDirectory(parent, name, missing);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), want);
    }
  }
  EXPECT_EQ(modeOf(path("foreign")), 0777u);
  EXPECT_EQ(modeOf(path("open")), 0757u);
  EXPECT_EQ(modeOf(path("shared")), 0775u);
  EXPECT_EQ(modeOf(path("target")), 0755u);
  EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
  EXPECT_FALSE(std::filesystem::exists(path("missing")));

  const mode_t oldMask = ::umask(0277);
  auto made = openPrivateDirectory(parent, "missing", IfMissing::Create);
  ::umask(oldMask);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(modeOf(path("missing")), 0700u);
}

}  // namespace
}  // namespace connector
