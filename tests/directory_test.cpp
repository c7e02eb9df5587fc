#include "system/directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "testutil.hpp"

namespace connector {
namespace {

using testutil::entries;
using testutil::modeOf;
using testutil::readFile;
using testutil::writeFile;

class DirectoryTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir.path(name); }

  // atomicWrite of `name` in the test directory.
  std::error_code write(const std::string& name, std::string_view data,
                        const FileCalls& calls = {}) const {
    return atomicWrite(dirFd.get(), name, data, calls);
  }

  testutil::TempDir dir;
  Fd dirFd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

TEST_F(DirectoryTest, MakeDirectoriesCreatesMissingParentsPrivately) {
  for (const mode_t mask : {0000u, 0277u, 0777u}) {
    SCOPED_TRACE(mask);
    const mode_t oldMask = ::umask(mask);
    const auto ec = makeDirectories(path("a/b//c/"), 0700);
    ::umask(oldMask);
    ASSERT_EQ(ec, std::error_code());
    for (const char* name : {"a", "a/b", "a/b/c"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(std::filesystem::is_directory(path(name)));
      EXPECT_EQ(modeOf(path(name)), 0700u);
    }
    std::filesystem::remove_all(path("a"));
  }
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
  ASSERT_EQ(makeDirectories(path("a/b/c/"), 0700, calls), std::error_code());
  EXPECT_EQ(directorySteps,
            (std::vector<std::string>{"mkdir " + root + "/a/b", "fsync " + root + "/a",
                                      "mkdir " + root + "/a/b/c", "fsync " + root + "/a/b"}));

  directorySteps.clear();
  ASSERT_EQ(makeDirectories(path("a/b/c"), 0700, calls), std::error_code());
  EXPECT_EQ(directorySteps, std::vector<std::string>{});

  directorySteps.clear();
  ASSERT_EQ(makeNewDirectory(path("new"), 0700, calls), std::error_code());
  EXPECT_EQ(directorySteps, (std::vector<std::string>{"mkdir " + root + "/new", "fsync " + root}));

  directorySteps.clear();
  EXPECT_EQ(makeNewDirectory(path("new"), 0700, calls), std::errc::file_exists);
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
  EXPECT_EQ(makeNewDirectory(path("y"), 0700, badSync), testutil::systemError(EIO));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"y"});
}

TEST_F(DirectoryTest, MakeDirectoriesAcceptsDirectoriesAndRefusesOtherEntries) {
  ASSERT_EQ(::mkdir(path("existing").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("existing").c_str(), path("to-dir").c_str()), 0);
  writeFile(path("file"), "x");
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);

  for (const char* name : {"existing", "to-dir"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(makeDirectories(path(name), 0700), std::error_code());
    EXPECT_EQ(modeOf(path("existing")), 0755u);  // accepting is not tightening
  }
  for (const char* name : {"file", "file/sub", "dangling"}) {
    SCOPED_TRACE(name);
    const auto ec = makeDirectories(path(name), 0700);
    EXPECT_EQ(ec.category(), std::system_category()) << ec.message();
    EXPECT_NE(ec, std::error_code());
  }
  EXPECT_EQ(readFile(path("file")), "x");
}

TEST_F(DirectoryTest, OpenStateDirectoryRefusesWhatOthersOwnOrMayWrite) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  writeFile(path("file"), "x");
  struct Case {
    const char* name;
    mode_t mode;  // 0: not made here
    uid_t owner;
    std::error_code want;
  };
  const Case cases[] = {
      {"own", 0700, 0, {}},
      {"readable", 0755, 0, {}},
      {"group-writable", 0770, 0, ErrInvalid},
      {"other-writable", 0703, 0, ErrInvalid},
      {"shared", 01777, 0, ErrInvalid},
      {"foreign", 0700, 65534, ErrInvalid},
      {"file", 0, 0, testutil::systemError(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode != 0) {
      ASSERT_EQ(::mkdir(path(c.name).c_str(), 0700), 0);
      ASSERT_EQ(::chmod(path(c.name).c_str(), c.mode), 0);
      ASSERT_EQ(::chown(path(c.name).c_str(), c.owner == 0 ? ::getuid() : c.owner, -1), 0);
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

TEST_F(DirectoryTest, OpenPrivateDirectoryTakesOnlyAnOwnPlainDirectoryAndMakesIt0700) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  const OpenedDirectory parent{Fd(::dup(dirFd.get())), dir.path()};
  ASSERT_EQ(::mkdir(path("own").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("own").c_str(), 02775), 0);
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
