#include "system/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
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

class FileIoTest : public ::testing::Test {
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

TEST_F(FileIoTest, ReadBoundedReturnsWholeFilesUpToTheLimit) {
  const std::int64_t limit = 32000;
  struct Case {
    const char* name;
    std::size_t size;
    bool fits;
  };
  const Case cases[] = {{"empty", 0, true},
                        {"small", 10, true},
                        {"at-limit", 32000, true},
                        {"one-over", 32001, false},
                        {"far-over", 200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, 'a');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    writeFile(path(c.name), data);
    auto got = ReadBounded(path(c.name), limit);
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrInvalid);
    }
  }
}

TEST_F(FileIoTest, ReadBoundedPassesSystemFailuresUpAndFollowsLinks) {
  writeFile(path("target"), "linked");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  auto linked = ReadBounded(path("link"), 100);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, "linked");

  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  const std::pair<const char*, std::error_code> cases[] = {
      {"missing", testutil::systemError(ENOENT)},
      {"dangling", testutil::systemError(ENOENT)},
      {"dir", testutil::systemError(EISDIR)}};
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    auto got = ReadBounded(path(name), 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), expected);
    EXPECT_NE(got.error(), ErrInvalid);
  }
}

// A file that the program wrote itself is read back only if it still is a
// regular file: a FIFO in its place would block an ordinary open for ever.
TEST_F(FileIoTest, ReadOwnFileRefusesAnythingButARegularFile) {
  writeFile(path("target"), "stored");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  for (const char* name : {"target", "link"}) {
    auto got = readOwnFile(path(name), 100);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, "stored");
  }

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  const std::pair<const char*, std::error_code> cases[] = {
      {"fifo", ErrInvalid},
      {"dir", ErrInvalid},
      {"missing", testutil::systemError(ENOENT)},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    auto got = readOwnFile(path(name), 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), expected);
  }
}

// Whatever the creation mask, every file written is exactly 0600: one its
// owner could not read back, or that others could read, would be a fault.
TEST_F(FileIoTest, AtomicWriteCreatesAndReplacesWithPrivateMode) {
  for (const mode_t mask : {0000u, 0077u, 0277u, 0477u, 0777u}) {
    SCOPED_TRACE(mask);
    const mode_t oldMask = connector::setCreationMask(mask);
    const auto created = write("record.json", "first");
    const auto replaced = write("record.json", "second, longer");
    connector::setCreationMask(oldMask);
    ASSERT_EQ(created, std::error_code());
    ASSERT_EQ(replaced, std::error_code());
    EXPECT_EQ(readFile(path("record.json")), "second, longer");
    EXPECT_EQ(modeOf(path("record.json")), 0600u);
    ASSERT_EQ(write("record.json", ""), std::error_code());
    EXPECT_EQ(readFile(path("record.json")), "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"record.json"});
  }
}

TEST_F(FileIoTest, AtomicWriteLeavesAForeignTemporaryFileAlone) {
  writeFile(path(".pending-123"), "left by a crash");
  ASSERT_EQ(write("record.json", "new"), std::error_code());
  EXPECT_EQ(readFile(path("record.json")), "new");
  EXPECT_EQ(readFile(path(".pending-123")), "left by a crash");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".pending-123", "record.json"}));
}

// A writer that is interrupted once and then takes at most three bytes a call.
int interruptedOnce = 0;
ssize_t slowWrite(int fd, const void* data, size_t size) {
  if (interruptedOnce++ == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, size < 3 ? size : 3);
}

TEST_F(FileIoTest, AtomicWriteContinuesAfterShortAndInterruptedWrites) {
  FileCalls slow;
  slow.write = slowWrite;
  interruptedOnce = 0;
  ASSERT_EQ(write("record.json", "a text of several short writes", slow), std::error_code());
  EXPECT_EQ(readFile(path("record.json")), "a text of several short writes");
  EXPECT_GT(interruptedOnce, 10);
}

// Set by the fsync hook below: whether the temporary file was opened close-on-exec.
int pendingFlags = -1;

TEST_F(FileIoTest, AtomicWriteOpensTheTemporaryFileCloseOnExec) {
  FileCalls probe;
  probe.fsync = [](int fd) {
    pendingFlags = ::fcntl(fd, F_GETFD);
    return ::fsync(fd);
  };
  pendingFlags = -1;
  ASSERT_EQ(write("record.json", "data", probe), std::error_code());
  ASSERT_NE(pendingFlags, -1);
  EXPECT_TRUE(pendingFlags & FD_CLOEXEC);
}

TEST_F(FileIoTest, FailedStepKeepsOldContentAndNoTemporaryFile) {
  FileCalls noSpace, badSync, badClose, badRename;
  noSpace.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  badSync.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  // Linux releases the descriptor even when close reports a failure.
  badClose.close = [](int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
  };
  badRename.renameat = [](int, const char*, int, const char*) {
    errno = EXDEV;
    return -1;
  };
  struct Case {
    const char* step;
    FileCalls calls;
    int error;
  };
  const Case cases[] = {{"write", noSpace, ENOSPC},
                        {"fsync", badSync, EIO},
                        {"close", badClose, EIO},
                        {"rename", badRename, EXDEV}};
  ASSERT_EQ(write("record.json", "old"), std::error_code());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::set<int> before = testutil::openDescriptors();
    EXPECT_EQ(write("record.json", "new", c.calls), testutil::systemError(c.error));
    EXPECT_EQ(readFile(path("record.json")), "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"record.json"});
    EXPECT_EQ(testutil::openDescriptors(), before);
  }
}

TEST_F(FileIoTest, RealFailuresKeepTheTargetAndNoTemporaryFile) {
  // A directory in the target's place makes the rename fail.
  ASSERT_EQ(::mkdir(path("record.json").c_str(), 0700), 0);
  writeFile(path("record.json/inside"), "kept");
  EXPECT_EQ(write("record.json", "new"), testutil::systemError(EISDIR));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"record.json"});
  EXPECT_EQ(readFile(path("record.json/inside")), "kept");
}

TEST_F(FileIoTest, WriteBeyondTheFileSizeLimitKeepsOldContent) {
  ASSERT_EQ(write("record.json", "old"), std::error_code());
  const std::string big(64 * 1024, 'n');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The kernel sends SIGXFSZ past the limit; ignored, the write fails with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto ec = write("record.json", big);
    ::_exit(ec == testutil::systemError(EFBIG) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "atomicWrite did not report EFBIG";
  EXPECT_EQ(readFile(path("record.json")), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"record.json"});
}

// A state directory is taken as it is (its mode is never changed), through
// a symbolic link too, but only when it is this user's and nobody else may
// write into it.
TEST_F(FileIoTest, SyncDirectoryOpensOnlyDirectories) {
  writeFile(path("file"), "x");
  EXPECT_EQ(syncDirectory(dir.path()), std::error_code());
  EXPECT_EQ(syncDirectory(path("missing")), testutil::systemError(ENOENT));
  EXPECT_EQ(syncDirectory(path("file")), testutil::systemError(ENOTDIR));
}

// removeTree takes a tree away whole, but never goes through a symbolic link:
// what a link inside the tree points at stays, and so does the target of a
// link given as the tree itself.
TEST_F(FileIoTest, RemoveTreeRemovesEverythingBelowWithoutFollowingLinks) {
  // Outside every tree: reached only through links.
  ASSERT_EQ(::mkdir(path("outside").c_str(), 0700), 0);
  writeFile(path("outside/kept"), "kept");
  const auto makeTree = [&](const std::string& top) {
    ASSERT_EQ(::mkdir(path(top).c_str(), 0700), 0);
    writeFile(path(top + "/file"), "f");
    ASSERT_EQ(::mkdir(path(top + "/empty").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path(top + "/a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path(top + "/a/b").c_str(), 0700), 0);
    writeFile(path(top + "/a/b/.hidden"), "h");
    ASSERT_EQ(::mkfifo(path(top + "/a/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(path("outside").c_str(), path(top + "/a/to-outside").c_str()), 0);
    ASSERT_EQ(::symlink("missing", path(top + "/dangling").c_str()), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> left;  // the test directory's entries afterwards
  };
  const Case cases[] = {
      {"a tree", [&] { makeTree("tree"); }, {"outside"}},
      {"a link to a directory: only the link",
       [&] { ASSERT_EQ(::symlink(path("outside").c_str(), path("tree").c_str()), 0); },
       {"outside"}},
      {"a file", [&] { writeFile(path("tree"), "t"); }, {"outside"}},
      {"nothing there", [] {}, {"outside"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(removeTree(dirFd.get(), "tree"), std::error_code());
    EXPECT_EQ(entries(dir.path()), c.left);
    EXPECT_EQ(readFile(path("outside/kept")), "kept");
  }
  // By path from the working directory, as a scratch directory is removed.
  makeTree("tree");
  EXPECT_EQ(removeTree(AT_FDCWD, path("tree").c_str()), std::error_code());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"outside"});
}

// A part that cannot be removed does not stop the rest: here a directory
// that cannot be opened for want of a descriptor. Its failure is returned,
// and only it and the directories above it stay.
TEST_F(FileIoTest, RemoveTreeGoesOnPastAFailureAndReturnsIt) {
  ASSERT_EQ(::mkdir(path("tree").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("tree/sub").c_str(), 0700), 0);
  writeFile(path("tree/sub/inner"), "i");
  writeFile(path("tree/file"), "f");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for exactly one more descriptor: the tree's own. The limit is
    // lifted again before the result is judged, so that a sanitizer's own
    // checks, which open files, are not starved by it.
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit usual{};
    ::getrlimit(RLIMIT_NOFILE, &usual);
    const rlimit few{static_cast<rlim_t>(lowest) + 1, usual.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &few);
    const auto ec = removeTree(dirFd.get(), "tree");
    ::setrlimit(RLIMIT_NOFILE, &usual);
    ::_exit(ec == testutil::systemError(EMFILE) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "removeTree did not report EMFILE";
  EXPECT_EQ(entries(path("tree")), std::vector<std::string>{"sub"});
  EXPECT_EQ(entries(path("tree/sub")), std::vector<std::string>{"inner"});
}

}  // namespace
}  // namespace connector
