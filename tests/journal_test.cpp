#include "journal/journal.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "records/json.hpp"
#include "sample_values.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using testutil::entries;
using testutil::modeOf;
using testutil::readFile;
using testutil::writeFile;

// The sample job with a deadline, whose fraction and offset a stored record
// must keep.
Assignment sampleJob() {
  Assignment a = samples::sampleAssignment();
  a.DeadlineAt = Time{1893542400, 250000000, 120};
  return a;
}

Event eventAt(const Assignment& a, std::int64_t sequence, const std::string& kind) {
  return Event{MakeEventID(a.JobID, a.Generation, sequence),
               a.JobID,
               a.Generation,
               sequence,
               kind,
               kind == "ACKNOWLEDGED" ? "" : "text of " + kind,
               Time{1767225600 + sequence, 5000, 0}};
}

Record sampleRecord() {
  Record r;
  r.Assignment = sampleJob();
  r.Phase = "RUNNING";
  r.Events = {eventAt(r.Assignment, 1, "ACKNOWLEDGED"), eventAt(r.Assignment, 2, "PROGRESS")};
  r.DeliveredCount = 1;
  return r;
}

std::string jsonOf(const Record& record) {
  auto text = ToJSON(record);
  if (!text) throw std::runtime_error("cannot write the record's JSON form");
  return *text;
}

class JournalTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return root.path(name); }

  // Opens the journal on "state" in the test directory, failing the test if that fails.
  Journal open() {
    auto journal = OpenJournal(path("state"));
    if (!journal) throw std::runtime_error("OpenJournal failed: " + journal.error().message());
    return std::move(*journal);
  }

  // Where the journal that open() gives keeps the assignment's record.
  std::string recordPath(const Assignment& assignment) const {
    return path("state") + "/" + RecordFileName(assignment);
  }

  testutil::TempDir root;
};

// --- The private directory and the owner lock ---

// Whatever the creation mask: a lock file its owner could not open again
// would stop every later run on the state directory.
TEST_F(JournalTest, CreatesMissingDirectoriesAndAnEmptyLockFile) {
  for (const mode_t mask : {0000u, 0277u, 0477u, 0777u}) {
    SCOPED_TRACE(mask);
    const mode_t oldMask = connector::setCreationMask(mask);
    auto journal = OpenJournal(path("parent/state"));
    const std::error_code saved = journal ? journal->Save(sampleRecord()) : std::error_code();
    connector::setCreationMask(oldMask);
    ASSERT_TRUE(journal.has_value()) << journal.error().message();
    ASSERT_EQ(saved, std::error_code());
    EXPECT_EQ(modeOf(path("parent")), 0700u);
    EXPECT_EQ(modeOf(path("parent/state")), 0700u);
    const std::string record =
        path("parent/state") + "/" + RecordFileName(sampleRecord().Assignment);
    EXPECT_EQ(entries(path("parent/state")),
              (std::vector<std::string>{std::filesystem::path(record).filename().string(),
                                        "connector.lock"}));
    EXPECT_EQ(modeOf(path("parent/state/connector.lock")), 0600u);
    EXPECT_EQ(modeOf(record), 0600u);
    EXPECT_EQ(std::filesystem::file_size(path("parent/state/connector.lock")), 0u);
    EXPECT_EQ(journal->Close(), std::error_code());
    std::filesystem::remove_all(path("parent"));
  }
}

TEST_F(JournalTest, TightensAnOwnDirectoryToExactly0700) {
  for (const mode_t mode : {0755u, 0700u, 01755u, 02750u, 04711u, 0000u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::mkdir(path("state").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path("state").c_str(), mode), 0);
    auto journal = OpenJournal(path("state"));
    ASSERT_TRUE(journal.has_value()) << journal.error().message();
    EXPECT_EQ(modeOf(path("state")), 0700u);
    EXPECT_FALSE(journal->Close());
    std::filesystem::remove_all(path("state"));
  }
}

TEST_F(JournalTest, RefusesDirectoriesThatAreNotPrivateAndPlain) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("foreign").c_str(), 0755), 0);
  ASSERT_EQ(::chown(path("foreign").c_str(), 65534, 65534), 0);
  // What another user could write into may hold what that user put there.
  ASSERT_EQ(::mkdir(path("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("open").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(path("shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("shared").c_str(), 0770), 0);
  ASSERT_EQ(::chown(path("shared").c_str(), ::getuid(), 65534), 0);
  writeFile(path("file"), "x");

  struct Case {
    const char* name;
    bool invalid;  // ErrInvalid, or else a failure of the operating system
    const char* untouched;
    mode_t mode;
  };
  const Case cases[] = {
      {"link", true, "real", 0755},         // a link to a good directory is still a link
      {"foreign", true, "foreign", 0755},   // another user's directory keeps its mode
      {"open", true, "open", 01777},        // one that others may write into
      {"shared", true, "shared", 0770},     // or a group with another member
      {"file", false, "file", 0600},        // a regular file is refused by the creation step
      {"file/state", false, "file", 0600},  // and so is one as a parent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = OpenJournal(path(c.name));
    ASSERT_FALSE(journal.has_value());
    if (c.invalid) {
      EXPECT_EQ(journal.error(), ErrInvalid);
    } else {
      EXPECT_EQ(journal.error().category(), std::system_category()) << journal.error().message();
    }
    EXPECT_EQ(modeOf(path(c.untouched)), c.mode);
  }
  EXPECT_TRUE(entries(path("real")).empty());
  EXPECT_TRUE(entries(path("foreign")).empty());
}

TEST_F(JournalTest, RefusesALockFileThatIsALinkOrADirectory) {
  ASSERT_EQ(::mkdir(path("linked").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("target").c_str(), path("linked/connector.lock").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("dir/connector.lock").c_str(), 0700), 0);

  const std::pair<const char*, int> cases[] = {{"linked", ELOOP}, {"dir", EISDIR}};
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    auto journal = OpenJournal(path(name));
    ASSERT_FALSE(journal.has_value());
    EXPECT_EQ(journal.error(), testutil::systemError(error));
    EXPECT_EQ(modeOf(path(name)), 0700u);  // tightened before the lock file is opened
  }
  EXPECT_FALSE(std::filesystem::exists(path("target")));
}

// A FIFO or a device is never opened as the lock file: it is refused first.
TEST_F(JournalTest, RefusesALockFileThatIsNoRegularFile) {
  ASSERT_EQ(::mkdir(path("fifo").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(path("fifo/connector.lock").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("socket").c_str(), 0700), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = path("socket/connector.lock");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  for (const char* name : {"fifo", "socket"}) {
    SCOPED_TRACE(name);
    auto journal = OpenJournal(path(name));
    ASSERT_FALSE(journal.has_value());
    EXPECT_EQ(journal.error(), ErrInvalid);
    EXPECT_EQ(entries(path(name)), std::vector<std::string>{"connector.lock"});
  }
}

// The directory that holds the journal is the state directory: this user's,
// and writable by nobody else, or nothing is made in it.
TEST_F(JournalTest, RefusesAStateDirectoryThatOthersOwnOrMayWrite) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  // 65534 plays another user, and as nobody's primary group a group shared with that user.
  const struct {
    mode_t mode;
    uid_t owner;
    gid_t group;
  } cases[] = {{0770, ::getuid(), 65534}, {01777, ::getuid(), ::getgid()}, {0755, 65534, 65534}};
  for (const auto& [mode, owner, group] : cases) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::mkdir(path("shared").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path("shared").c_str(), mode), 0);
    ASSERT_EQ(::chown(path("shared").c_str(), owner, group), 0);
    auto journal = OpenJournal(path("shared/private-state"));
    ASSERT_FALSE(journal.has_value());
    EXPECT_EQ(journal.error(), ErrInvalid);
    EXPECT_EQ(modeOf(path("shared")), mode);
    EXPECT_TRUE(entries(path("shared")).empty());
    std::filesystem::remove_all(path("shared"));
  }
}

// For an ordinary user, another user's directory may not even open; it is
// refused all the same, not reported as a failure to open it.
TEST_F(JournalTest, AnotherUsersDirectoryIsRefusedWhereItCannotBeOpened) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  const uid_t user = 65534;
  ASSERT_EQ(::chown(root.path().c_str(), user, user), 0);
  ASSERT_EQ(::mkdir(path("closed").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("mine").c_str(), 0700), 0);
  ASSERT_EQ(::chown(path("mine").c_str(), user, user), 0);
  ASSERT_EQ(::mkdir(path("mine/private-state").c_str(), 0700), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    int wrong = 0;
    for (const char* dir : {"closed/private-state", "mine/private-state"}) {
      auto journal = OpenJournal(path(dir));
      wrong = wrong * 2 + (journal.has_value() || journal.error() != ErrInvalid ? 1 : 0);
    }
    ::_exit(wrong == 0 ? 0 : 10 + wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(entries(path("closed")).empty());
  EXPECT_TRUE(entries(path("mine/private-state")).empty());
}

// Once open, the journal reaches its files only through its descriptor: the
// directory renamed away and a link put in its place change nothing.
TEST_F(JournalTest, ADirectorySwappedAfterItWasOpenedChangesNothing) {
  Journal journal = open();
  Record record = sampleRecord();
  ASSERT_EQ(journal.Save(record), std::error_code());
  const std::string name = std::filesystem::path(recordPath(record.Assignment)).filename();
  ASSERT_EQ(::rename(path("state").c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(path("planted").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("planted").c_str(), path("state").c_str()), 0);

  record.DeliveredCount = 2;
  ASSERT_EQ(journal.Save(record), std::error_code());
  auto loaded = journal.Load(record.Assignment);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, record);
  EXPECT_EQ(readFile(path("moved/" + name)), jsonOf(record));
  EXPECT_TRUE(entries(path("planted")).empty());
  EXPECT_FALSE(journal.Close());
}

TEST_F(JournalTest, ASecondJournalInTheSameProcessIsBusyUntilClose) {
  Journal first = open();
  auto second = OpenJournal(path("state"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrBusy);

  EXPECT_EQ(first.Close(), std::error_code());
  auto third = OpenJournal(path("state"));
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_FALSE(third->Close());
}

TEST_F(JournalTest, AJournalHeldByAnotherProcessIsBusyUntilItEnds) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = OpenJournal(path("state"));
    const char verdict = held.has_value() ? 'y' : 'n';
    if (::write(ready[1], &verdict, 1) != 1) ::_exit(2);
    char ignored;
    while (::read(release[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(verdict, 'y');

  auto busy = OpenJournal(path("state"));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), ErrBusy);

  ::close(release[1]);  // the child ends, and its lock with it
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto free = OpenJournal(path("state"));
  ASSERT_TRUE(free.has_value()) << free.error().message();
  EXPECT_FALSE(free->Close());
}

// The descriptor in this process that refers to `file`, or -1.
int descriptorOf(const std::string& file) {
  const auto wanted = std::filesystem::canonical(file);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == wanted) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST_F(JournalTest, AChildProcessInheritsTheLock) {
  Journal journal = open();
  const int lockFd = descriptorOf(path("state/connector.lock"));
  ASSERT_GE(lockFd, 0);
  EXPECT_FALSE(::fcntl(lockFd, F_GETFD) & FD_CLOEXEC);

  // A child that runs until its standard input closes, like an agent left behind.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const pid_t child = testutil::startChild({"/bin/cat"}, {input[0], -1, -1});
  ::close(input[0]);

  EXPECT_EQ(journal.Close(), std::error_code());
  auto busy = OpenJournal(path("state"));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), ErrBusy);

  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto free = OpenJournal(path("state"));
  ASSERT_TRUE(free.has_value()) << free.error().message();
  EXPECT_FALSE(free->Close());
}

TEST_F(JournalTest, TheLockFileStaysAndIsReusedAsItIs) {
  EXPECT_FALSE(open().Close());
  ASSERT_EQ(entries(path("state")), std::vector<std::string>{"connector.lock"});
  writeFile(path("state/connector.lock"), "note", 0640);

  Journal again = open();
  EXPECT_EQ(readFile(path("state/connector.lock")), "note");
  EXPECT_EQ(modeOf(path("state/connector.lock")), 0640u);
  EXPECT_FALSE(again.Close());
}

// --- Record files ---

TEST_F(JournalTest, SaveThenLoadReturnsAnEqualRecord) {
  Journal journal = open();
  const Record record = sampleRecord();
  ASSERT_EQ(journal.Save(record), std::error_code());

  const std::string file = recordPath(record.Assignment);
  EXPECT_EQ(readFile(file), jsonOf(record));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(entries(path("state")),
            (std::vector<std::string>{std::filesystem::path(file).filename().string(),
                                      "connector.lock"}));

  auto loaded = journal.Load(record.Assignment);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, record);
  EXPECT_FALSE(journal.Close());
}

// A save of a kept record writes over what the last save left only from the
// first change: every file must still be ToJSON of the record as it is, and
// the kept size its size, through growth, removals from the end and the
// middle, a new phase and count, another assignment, and another record saved
// in between.
TEST_F(JournalTest, EverySaveOfAKeptRecordIsItsWholeJSONForm) {
  Journal journal = open();
  KeptRecord kept(sampleRecord());
  Assignment otherJob = sampleJob();
  otherJob.JobID = "another-job";
  Record other = sampleRecord();
  other.Assignment = otherJob;
  KeptRecord otherKept(other);
  const auto saved = [&](const KeptRecord& r) {
    SCOPED_TRACE(testing::Message() << r.events().size() << " events, phase " << r.record().Phase);
    ASSERT_EQ(journal.Save(r), std::error_code());
    EXPECT_EQ(readFile(recordPath(r.record().Assignment)), jsonOf(r.record()));
    // The size that the room checks use, from the kept sizes.
    EXPECT_EQ(r.jsonSize().value(), jsonOf(r.record()).size());
  };
  const auto append = [](KeptRecord& r, const std::string& kind) {
    const Assignment& a = r.record().Assignment;
    r.append(eventAt(a, static_cast<std::int64_t>(r.events().size()) + 1, kind));
  };

  saved(kept);
  saved(kept);  // nothing changed
  for (int i = 0; i < 3; ++i) {
    append(kept, "PROGRESS");
    saved(kept);
  }
  kept.removeLast();
  saved(kept);
  append(kept, "RESULT");  // a new form where the removed one stood
  saved(kept);
  kept.setDeliveredCount(3);
  saved(kept);
  saved(otherKept);
  append(kept, "PROGRESS");
  saved(kept);
  kept.setPhase("FINISHED");  // the head changes
  saved(kept);
  kept.removeIf([](const Event& e) { return e.Sequence == 3; });  // one from the middle
  saved(kept);
  kept.removeIf([](const Event&) { return true; });
  saved(kept);
  append(kept, "ACKNOWLEDGED");
  saved(kept);
  Assignment renewed = kept.record().Assignment;
  renewed.LeaseID = "lease-renewed-with-a-longer-id";
  kept.setAssignment(renewed);
  saved(kept);
  KeptRecord copy = kept;  // shares the forms
  append(copy, "QUESTION");
  saved(copy);
  saved(kept);
}

TEST_F(JournalTest, NamesFilesByTheDigestOfTheEscapedKey) {
  Journal journal = open();
  Assignment a = sampleJob();
  // SHA-256 of ["acct","dev","7f3a","2"], computed apart from this code.
  EXPECT_EQ(
      recordPath(a),
      path("state") + "/9983641e7f0a41e08e888e03a74d1f92b798f13250262b2fbf385d39bd788d13.json");

  // The less-than sign enters the key as \u003c.
  a.JobID = "a<b";
  EXPECT_EQ(
      recordPath(a),
      path("state") + "/25e35c5c0a786b59cf56376f426257b563b0bc6ea656d0cce1f555e9d9503719.json");
  EXPECT_NE(
      recordPath(a),
      path("state") + "/68d80e4e17d113d0c493e57c4230d5f47c997fdd63c3e7674aae8916407bc93c.json");

  // Neither the lease nor the texts are part of the name; the rest of the key is.
  Assignment renewed = sampleJob();
  renewed.LeaseID = "lease-2";
  renewed.LeaseExpiresAt = Time{1893459600, 0, 0};
  renewed.TaskTitle = "Another title";
  renewed.DeadlineAt.reset();
  EXPECT_EQ(recordPath(renewed), recordPath(sampleJob()));
  const std::vector<std::function<void(Assignment&)>> keyChanges = {
      [](Assignment& x) { x.JobID = "7F3A"; }, [](Assignment& x) { x.Generation = 4; },
      [](Assignment& x) { x.AccountID = "acct-2"; }, [](Assignment& x) { x.DeviceID = "dev-2"; }};
  for (std::size_t i = 0; i < keyChanges.size(); ++i) {
    SCOPED_TRACE(i);
    Assignment changed = sampleJob();
    keyChanges[i](changed);
    EXPECT_NE(recordPath(changed), recordPath(sampleJob()));
  }
  EXPECT_FALSE(journal.Close());

  // A tool that lists the directory tells record files by their name's shape.
  EXPECT_TRUE(IsRecordFileName(RecordFileName(sampleJob())));
  const std::string digits(64, 'a');
  for (const std::string& other :
       {digits.substr(1) + ".json", digits + "a.json", "A" + digits.substr(1) + ".json",
        digits.substr(1) + "g.json", digits + ".jso", digits + ".json.bak",
        std::string(kLockFileName), ".pending-" + digits}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(IsRecordFileName(other));
  }
}

TEST_F(JournalTest, LoadFindsNoRecordWithoutCreatingAnything) {
  Journal journal = open();
  Assignment other = sampleJob();
  ASSERT_EQ(journal.Save(sampleRecord()), std::error_code());
  const auto before = entries(path("state"));

  other.Generation = 4;
  auto loaded = journal.Load(other);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(entries(path("state")), before);
  EXPECT_FALSE(journal.Close());
}

TEST_F(JournalTest, ARenewedLeaseFindsTheRecordWithItsStoredLease) {
  Journal journal = open();
  const Record record = sampleRecord();
  ASSERT_EQ(journal.Save(record), std::error_code());

  Assignment renewed = record.Assignment;
  renewed.LeaseID = "lease-2";
  renewed.LeaseExpiresAt = Time{1893459600, 0, 60};
  auto loaded = journal.Load(renewed);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->Assignment.LeaseID, "lease-1");
  EXPECT_EQ((*loaded)->Assignment.LeaseExpiresAt, record.Assignment.LeaseExpiresAt);
  EXPECT_EQ(**loaded, record);
  EXPECT_FALSE(journal.Close());
}

TEST_F(JournalTest, JobIdsDifferingInCaseKeepSeparateRecords) {
  Journal journal = open();
  Record lower = sampleRecord();
  Record upper = sampleRecord();
  upper.Assignment.JobID = "7F3A";
  upper.Events = {eventAt(upper.Assignment, 1, "ACKNOWLEDGED")};
  upper.DeliveredCount = 0;
  ASSERT_EQ(journal.Save(lower), std::error_code());
  ASSERT_EQ(journal.Save(upper), std::error_code());
  EXPECT_EQ(entries(path("state")).size(), 3u);

  for (const Record* r : {&lower, &upper}) {
    SCOPED_TRACE(r->Assignment.JobID);
    auto loaded = journal.Load(r->Assignment);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, *r);
  }
  EXPECT_FALSE(journal.Close());
}

// Load refuses a record exactly where the journal's twin names a broken rule,
// and the rule is the one broken, with its member: the checker explains a
// refusal from the same function.
TEST_F(JournalTest, LoadRefusesRecordsThatDoNotBelongOrAreMisnumbered) {
  Journal journal = open();
  const Assignment given = sampleJob();
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    Rule rule;
    const char* member;
  };
  const Case cases[] = {
      {"as saved", [](Record&) {}, Rule::None, ""},
      {"phase unknown to the engine", [](Record& r) { r.Phase = "SOMETHING ELSE"; }, Rule::None,
       ""},
      {"all delivered", [](Record& r) { r.DeliveredCount = 2; }, Rule::None, ""},
      {"no events",
       [](Record& r) {
         r.Events.clear();
         r.DeliveredCount = 0;
       },
       Rule::None, ""},
      {"another lease", [](Record& r) { r.Assignment.LeaseID = "lease-2"; }, Rule::None, ""},
      {"other task title", [](Record& r) { r.Assignment.TaskTitle = "Other"; },
       Rule::OtherAssignment, "assignment.taskTitle"},
      {"other agent", [](Record& r) { r.Assignment.AgentID = "agent-2"; }, Rule::OtherAssignment,
       "assignment.agentId"},
      {"deadline only given", [](Record& r) { r.Assignment.DeadlineAt.reset(); },
       Rule::OtherAssignment, "assignment.deadlineAt"},
      {"deadline in another offset",
       [](Record& r) {
         r.Assignment.DeadlineAt = Time{1893542400, 250000000, 0};
       },
       Rule::OtherAssignment, "assignment.deadlineAt"},
      {"another job's record", [](Record& r) { r.Assignment.JobID = "job-2"; },
       Rule::MisplacedRecord, ""},
      {"another generation's record", [](Record& r) { r.Assignment.Generation = 4; },
       Rule::MisplacedRecord, ""},
      {"delivered -1", [](Record& r) { r.DeliveredCount = -1; }, Rule::OutOfRange,
       "deliveredCount"},
      {"delivered events+1", [](Record& r) { r.DeliveredCount = 3; }, Rule::OutOfRange,
       "deliveredCount"},
      {"numbered from 0",
       [](Record& r) {
         r.Events = {eventAt(r.Assignment, 0, "ACKNOWLEDGED"), eventAt(r.Assignment, 1, "X")};
       },
       Rule::Misnumbered, "events[0].sequence"},
      {"gap",
       [](Record& r) {
         r.Events = {eventAt(r.Assignment, 1, "ACKNOWLEDGED"), eventAt(r.Assignment, 3, "X")};
       },
       Rule::Misnumbered, "events[1].sequence"},
      {"out of order",
       [](Record& r) {
         r.Events = {eventAt(r.Assignment, 2, "X"), eventAt(r.Assignment, 1, "ACKNOWLEDGED")};
       },
       Rule::Misnumbered, "events[0].sequence"},
      {"wrong event id", [](Record& r) { r.Events[1].EventID = "7f3a:2:1"; }, Rule::WrongEventID,
       "events[1].eventId"},
      {"sequence off, id right", [](Record& r) { r.Events[1].Sequence = 3; }, Rule::Misnumbered,
       "events[1].sequence"},
      {"event of another job", [](Record& r) { r.Events[1].JobID = "job-2"; }, Rule::OtherJob,
       "events[1].jobId"},
      {"event of another generation", [](Record& r) { r.Events[0].Generation = 3; }, Rule::OtherJob,
       "events[0].generation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record stored = sampleRecord();
    c.change(stored);
    writeFile(recordPath(given), jsonOf(stored));
    auto loaded = journal.Load(given);
    const Violation why = CheckRecord(stored, RecordFileName(given), given);
    EXPECT_EQ(why.rule, c.rule);
    EXPECT_EQ(why.member, c.member);
    if (c.rule == Rule::None) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ(**loaded, stored);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), ErrInvalid);
      EXPECT_EQ(why.failure, ErrInvalid);
    }
  }
  EXPECT_FALSE(journal.Close());
}

// The values a refusal names: what the record holds beside what it must hold.
TEST_F(JournalTest, ARefusalNamesBothValues) {
  const Assignment given = sampleJob();
  Record r = sampleRecord();
  r.DeliveredCount = 7;
  Violation why = CheckRecord(r, RecordFileName(given), given);
  EXPECT_EQ(why.found, "7");
  EXPECT_EQ(why.wanted, "0 to 2");

  r = sampleRecord();
  r.Assignment.TaskTitle = "Other";
  why = CheckRecord(r, RecordFileName(given), given);
  EXPECT_EQ(why.found, "\"Other\"");
  EXPECT_EQ(why.wanted, "\"Title \\u003c1\\u003e\"");
  r.Assignment = given;
  r.Assignment.DeadlineAt.reset();
  why = CheckRecord(r, RecordFileName(given), given);
  EXPECT_EQ(why.found, "absent");

  // Judged without a claim, a record is judged for its own job generation:
  // only its name can then be wrong.
  r = sampleRecord();
  r.Assignment.JobID = "job-2";
  r.Events = {eventAt(r.Assignment, 1, "ACKNOWLEDGED"), eventAt(r.Assignment, 2, "PROGRESS")};
  const std::string text = jsonOf(r);
  const StoredRecord misplaced = DecodeRecord(text, RecordFileName(given), nullptr);
  ASSERT_TRUE(misplaced.record.has_value());
  EXPECT_EQ(misplaced.refused.rule, Rule::MisplacedRecord);
  EXPECT_EQ(misplaced.refused.found, RecordFileName(given));
  EXPECT_EQ(misplaced.refused.wanted, RecordFileName(r.Assignment));
  EXPECT_FALSE(DecodeRecord(text, RecordFileName(r.Assignment), nullptr).refused);

  // Save refuses what its size rule refuses, with the bytes on both sides.
  EXPECT_FALSE(CheckRecordSize(2'000'000));
  why = CheckRecordSize(2'000'001);
  EXPECT_EQ(why.rule, Rule::RecordTooLarge);
  EXPECT_EQ(why.found, "2000001");
  EXPECT_EQ(why.wanted, "2000000");
  EXPECT_EQ(CheckRecordSize(1'999'000, 1'500).wanted, "1998500");
}

TEST_F(JournalTest, LoadPassesUnreadableFilesUp) {
  Journal journal = open();
  const Assignment given = sampleJob();
  const std::pair<const char*, std::string> texts[] = {
      {"empty", ""},
      {"not JSON", "{"},
      {"two values", jsonOf(sampleRecord()) + "{}"},
      {"unknown member", "{\"assignment\":{},\"extra\":1}"},
  };
  // The journal's twin, reading the same file, says why.
  const Fd dir(::open(path("state").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const std::string name = RecordFileName(given);
  for (const auto& [what, text] : texts) {
    SCOPED_TRACE(what);
    writeFile(recordPath(given), text);
    auto loaded = journal.Load(given);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), ErrInvalid);
    const StoredRecord stored = ReadRecordFile(dir.get(), name, &given);
    EXPECT_FALSE(stored.record.has_value());
    EXPECT_EQ(stored.refused.failure, ErrInvalid);
    EXPECT_NE(stored.refused.rule, Rule::None);
  }

  // Something else in the record's place is refused, and a FIFO does not
  // keep Load waiting for a writer.
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* found;
  } others[] = {
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "a directory"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    std::filesystem::remove(recordPath(given));
    other.make(recordPath(given));
    auto loaded = journal.Load(given);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), ErrInvalid);
    const StoredRecord stored = ReadRecordFile(dir.get(), name, &given);
    EXPECT_EQ(stored.refused.rule, Rule::NotRegularFile);
    EXPECT_EQ(stored.refused.found, other.found);
  }
  // Nothing under the name: no record, and nothing refused.
  std::filesystem::remove(recordPath(given));
  const StoredRecord none = ReadRecordFile(dir.get(), name, &given);
  EXPECT_FALSE(none.record.has_value());
  EXPECT_FALSE(none.refused);
  EXPECT_FALSE(journal.Close());
}

TEST_F(JournalTest, RecordsUpToTwoMillionBytesAreWrittenAndRead) {
  Journal journal = open();
  // Pads an event text (not part of the consistency checks) to reach `size` bytes of JSON.
  const auto recordOfSize = [](std::size_t size) {
    Record r = sampleRecord();
    r.Events[1].Text.clear();
    const std::size_t base = jsonOf(r).size();
    r.Events[1].Text.assign(size - base, 'p');
    return r;
  };
  const Record atLimit = recordOfSize(2'000'000);
  ASSERT_EQ(jsonOf(atLimit).size(), 2'000'000u);
  ASSERT_EQ(journal.Save(atLimit), std::error_code());
  const std::string file = recordPath(atLimit.Assignment);
  EXPECT_EQ(std::filesystem::file_size(file), 2'000'000u);
  auto loaded = journal.Load(atLimit.Assignment);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, atLimit);

  const Record overLimit = recordOfSize(2'000'001);
  EXPECT_EQ(journal.Save(overLimit), ErrInvalid);
  EXPECT_EQ(readFile(file), jsonOf(atLimit));

  // One byte of trailing whitespace would read well but for the size.
  writeFile(file, jsonOf(atLimit) + " ");
  auto tooLong = journal.Load(atLimit.Assignment);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error(), ErrInvalid);
  const Fd dir(::open(path("state").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const StoredRecord stored =
      ReadRecordFile(dir.get(), RecordFileName(atLimit.Assignment), &atLimit.Assignment);
  EXPECT_EQ(stored.refused.rule, Rule::RecordTooLarge);
  EXPECT_EQ(stored.refused.found, "2000001");
  EXPECT_FALSE(journal.Close());
}

TEST_F(JournalTest, SaveOfAnUnwritableTimeWritesNothing) {
  Journal journal = open();
  Record record = sampleRecord();
  ASSERT_EQ(journal.Save(record), std::error_code());
  const std::string before = readFile(recordPath(record.Assignment));
  record.Events[1].CreatedAt = Time{253402300800, 0, 0};  // the year 10000
  EXPECT_EQ(journal.Save(record), ErrInvalid);
  EXPECT_EQ(readFile(recordPath(record.Assignment)), before);
  EXPECT_FALSE(journal.Close());
}

TEST_F(JournalTest, ALeftoverTemporaryFileIsIgnoredAndKept) {
  Journal journal = open();
  writeFile(path("state/.pending-123"), "{\"phase\":\"half\"");
  const Record record = sampleRecord();
  ASSERT_EQ(journal.Save(record), std::error_code());
  auto loaded = journal.Load(record.Assignment);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, record);
  EXPECT_EQ(readFile(path("state/.pending-123")), "{\"phase\":\"half\"");
  EXPECT_EQ(entries(path("state")).size(), 3u);
  EXPECT_FALSE(journal.Close());
}

}  // namespace
}  // namespace connector
