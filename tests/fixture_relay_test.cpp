/*
 * Tests a relay that hands out one fixed assignment and stores the events delivered to it as one
 * JSON file per sequence in a folder. The fixture supplies the assignment, an opened parent
 * directory and a clock that the relay asks through a callback, so a test moves time by setting a
 * member. Check judges the context, then the assignment, then the lease, then the folder with its
 * STOP entry, and Deliver is expected to refuse for the same reasons before it stores anything.
 * The first delivery creates the folder, and later calls keep to the folder opened then, even if
 * its name comes to mean something else. Delivering an equal event again succeeds without a
 * rewrite, while a different one under the same sequence is refused. The last test covers the
 * mapping between sequences and file names on its own.
 */
#include "engine/fixture_relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "sample_values.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using testutil::TempDir;

Time at(std::int64_t seconds, std::int32_t nanos = 0) {
  Time t;
  t.seconds = seconds;
  t.nanos = nanos;
  return t;
}

// Uses lstat, so a dangling link counts as existing. Any failure of the call, not just a missing
// entry, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Holds the surroundings of a relay but not the relay itself, because many tests must prepare the
// folder or the clock before they build one.
class FixtureRelayTest : public ::testing::Test {
 protected:
  // The lease end is built from whole seconds, so it falls at 1900000060 with no nanoseconds while
  // the clock starts at 1900000000 plus 500 ns. Tests that step to the last nanosecond of the
  // lease rely on that zero.
  FixtureRelayTest() {
    now = at(1900000000, 500);
    assignment = samples::sampleAssignment();
    assignment.LeaseExpiresAt = at(now.seconds + 60);
    assignment.DeadlineAt = at(now.seconds + 120);
  }

  // The relay over `folder` inside the test directory, with a pinned clock.
  FixtureRelay relayIn(const std::string& folder) {
    // The callback reads the member at the time of the call, so a change to it reaches relays that
    // already exist. It captures this, so a relay must not be used after the fixture is gone.
    return FixtureRelay(assignment, parent, folder, [this] { return now; });
  }

  // Equal arguments give equal events, since the creation time is a constant and not the clock;
  // the tests of repeated delivery depend on this.
  Event event(std::int64_t sequence, std::string text = "received") const {
    return Event{MakeEventID(assignment.JobID, assignment.Generation, sequence),
                 assignment.JobID,
                 assignment.Generation,
                 sequence,
                 "PROGRESS",
                 std::move(text),
                 at(1800000000, 120000000)};
  }

  // Throws instead of returning an empty text, so that an event that cannot be encoded fails the
  // test rather than being compared with a file's content.
  static std::string json(const Event& e) {
    auto text = ToJSON(e);
    if (!text) throw std::runtime_error("cannot encode the event");
    return *text;
  }

  TempDir dir;
  // Must stay below the directory member: members are initialised in the order of declaration, and
  // the path opened here has to exist by then.
  const OpenedDirectory parent{Fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                               dir.path()};
  Time now;
  Assignment assignment;
  Context ctx = Context::Background();
};

TEST_F(FixtureRelayTest, ClaimAlwaysGivesACopyOfTheAssignment) {
  auto relay = relayIn("relay");
  const Context ended = Context::WithCancel(ctx);
  ended.Cancel();
  // An ended context does not stop a claim, in contrast to Check and Deliver, which answer
  // ErrCancelled for one.
  for (const Context& c : {ctx, ended}) {
    auto claimed = relay.Claim(c);
    ASSERT_TRUE(claimed.has_value());
    ASSERT_TRUE(claimed->has_value());
    EXPECT_EQ(**claimed, assignment);
    // The addresses must differ, so that a caller who alters the claimed assignment cannot alter
    // the one the relay compares against.
    EXPECT_NE(&**claimed, &relay.Assignment);
  }
}

// A missing folder is no failure for Check, since the first delivery makes it. The cases where two
// things are wrong at once show which step answers first.
TEST_F(FixtureRelayTest, CheckLooksAtContextThenAssignmentThenLeaseThenStop) {
  struct Case {
    const char* name;
    std::function<void()> setup;  // runs inside a fresh test folder "relay"
    std::error_code want;
  };
  const Case cases[] = {
      {"no folder", [] {}, {}},
      {"empty folder", [this] { ::mkdir(dir.path("relay").c_str(), 0700); }, {}},
      {"STOP file",
       [this] {
         ::mkdir(dir.path("relay").c_str(), 0700);
         testutil::writeFile(dir.path("relay/STOP"), "");
       },
       ErrNotPermitted},
      {"STOP folder",
       [this] {
         ::mkdir(dir.path("relay").c_str(), 0700);
         ::mkdir(dir.path("relay/STOP").c_str(), 0700);
       },
       ErrNotPermitted},
      {"STOP link to a file",
       [this] {
         ::mkdir(dir.path("relay").c_str(), 0700);
         testutil::writeFile(dir.path("target"), "");
         // The stop entry is looked up through a link: this one leads to an existing file and
         // stops the relay, while the dangling one below does not.
         ASSERT_EQ(::symlink(dir.path("target").c_str(), dir.path("relay/STOP").c_str()), 0);
       },
       ErrNotPermitted},
      {"dangling STOP link",
       [this] {
         ::mkdir(dir.path("relay").c_str(), 0700);
         ASSERT_EQ(::symlink(dir.path("nowhere").c_str(), dir.path("relay/STOP").c_str()), 0);
       },
       {}},
      {"folder is a file", [this] { testutil::writeFile(dir.path("relay"), ""); },
       std::error_code(ENOTDIR, std::system_category())},
      {"folder is a link to a folder",
       [this] {
         ::mkdir(dir.path("elsewhere").c_str(), 0700);
         // Unlike the stop entry, the folder itself may not be a link, even when the link leads to
         // a proper directory of the same user.
         ASSERT_EQ(::symlink(dir.path("elsewhere").c_str(), dir.path("relay").c_str()), 0);
       },
       ErrInvalid},
      {"lease ends now", [this] { now = assignment.LeaseExpiresAt; }, ErrNotPermitted},
      {"lease ends a nanosecond later",
       [this] {
         now = assignment.LeaseExpiresAt;
         // The lease ends at 1900000060 exactly, so one second less plus 999999999 ns is
         // 1900000059.999999999, the last instant at which it still holds.
         now.seconds -= 1;
         now.nanos = 999999999;
       },
       {}},
      // Each step decides before the next is looked at.
      {"lease ended and folder is a file",
       [this] {
         now = assignment.LeaseExpiresAt;
         testutil::writeFile(dir.path("relay"), "");
       },
       ErrNotPermitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link this way takes the link and not its target, so the directory that the link
    // case made needs its own removal.
    std::filesystem::remove_all(dir.path("relay"));
    std::filesystem::remove_all(dir.path("elsewhere"));
    // The lease cases move the clock, and without this reset the cases after them would start with
    // an ended lease.
    now = at(1900000000, 500);
    c.setup();
    // A new relay for each case, because one that had already opened its folder would go on using
    // it and miss what the setup put there.
    auto relay = relayIn("relay");
    EXPECT_EQ(relay.Check(ctx, assignment).failure, c.want);
  }
}

TEST_F(FixtureRelayTest, CheckRefusesAFolderOfAnotherUser) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  ASSERT_EQ(::mkdir(dir.path("relay").c_str(), 0700), 0);
  // The mode stays 0700, so the owner is the one thing left to refuse. Giving a directory away
  // needs privileges, hence the skip above.
  ASSERT_EQ(::chown(dir.path("relay").c_str(), 65534, 65534), 0);
  now = at(1900000000, 500);
  auto relay = relayIn("relay");
  EXPECT_EQ(relay.Check(ctx, assignment).failure, ErrInvalid);
}

// All the reasons to refuse hold at once here. The others would give ErrNotPermitted, so
// ErrCancelled proves that the context was judged before them.
TEST_F(FixtureRelayTest, EndedContextComesFirst) {
  ASSERT_EQ(::mkdir(dir.path("relay").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.path("relay/STOP").c_str(), 0700), 0);
  now = assignment.LeaseExpiresAt;
  auto relay = relayIn("relay");
  const Context ended = Context::WithCancel(ctx);
  ended.Cancel();
  Assignment other = assignment;
  other.LeaseID = "lease-2";
  EXPECT_EQ(relay.Check(ended, other).failure, ErrCancelled);
  EXPECT_EQ(relay.Deliver(ended, other, event(1)), ErrCancelled);
}

TEST_F(FixtureRelayTest, AssignmentDifferingInAnyFieldIsNotPermitted) {
  // The comparison covers how a time is written, not just the instant: the same lease end with an
  // offset of 60 minutes counts as a different assignment.
  const std::pair<const char*, std::function<void(Assignment&)>> changes[] = {
      {"job", [](Assignment& a) { a.JobID = "7F3A"; }},
      {"generation", [](Assignment& a) { a.Generation = 4; }},
      {"account", [](Assignment& a) { a.AccountID = "acct2"; }},
      {"device", [](Assignment& a) { a.DeviceID = "dev2"; }},
      {"agent", [](Assignment& a) { a.AgentID = "agent2"; }},
      {"lease id", [](Assignment& a) { a.LeaseID = "lease-2"; }},
      {"lease later", [](Assignment& a) { a.LeaseExpiresAt.seconds += 60; }},
      {"lease same instant, other offset",
       [](Assignment& a) { a.LeaseExpiresAt.offsetMinutes = 60; }},
      {"title", [](Assignment& a) { a.TaskTitle += "!"; }},
      {"notes", [](Assignment& a) { a.TaskNotes.clear(); }},
      {"instructions", [](Assignment& a) { a.Instructions += " now"; }},
      {"definition of done", [](Assignment& a) { a.DefinitionOfDone = "finished"; }},
      {"no deadline", [](Assignment& a) { a.DeadlineAt.reset(); }},
      {"other deadline", [](Assignment& a) { a.DeadlineAt->nanos = 1; }},
  };
  auto relay = relayIn("relay");
  // Shows that the unchanged assignment passes, so each refusal below is due to its one change.
  ASSERT_EQ(relay.Check(ctx, assignment).failure, std::error_code());
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Assignment other = assignment;
    change(other);
    const Violation why = relay.Check(ctx, other);
    EXPECT_EQ(why.failure, ErrNotPermitted);
    EXPECT_EQ(why.rule, Rule::Differs);
    EXPECT_EQ(relay.Deliver(ctx, other, event(1)), ErrNotPermitted);
  }
  // Neither the accepted check nor the refused deliveries may have created the folder.
  EXPECT_FALSE(exists(dir.path("relay")));
}

TEST_F(FixtureRelayTest, FirstDeliveryCreatesTheFolderAndWritesTheEventsJsonForm) {
  auto relay = relayIn("fixture-relay");
  const Event e = event(1, "a <b> & c");
  // A creation mask that would leave the folder unwritable changes nothing.
  const mode_t oldMask = connector::setCreationMask(0277);
  // Without a countermeasure the mask 0277 would turn a folder mode of 0700 into 0500 and a file
  // mode of 0600 into 0400, and no event file could then be created in the folder by an ordinary
  // user.
  const std::error_code delivered = relay.Deliver(ctx, assignment, e);
  // Restored before the first assertion, since a failing ASSERT leaves the test and the mask
  // applies to the whole process.
  connector::setCreationMask(oldMask);
  ASSERT_EQ(delivered, std::error_code());
  EXPECT_EQ(relay.Directory, dir.path("fixture-relay"));
  EXPECT_EQ(testutil::modeOf(dir.path("fixture-relay")), 0700u);
  EXPECT_EQ(testutil::entries(dir.path("fixture-relay")), std::vector<std::string>{"event-1.json"});
  EXPECT_EQ(testutil::readFile(dir.path("fixture-relay/event-1.json")), json(e));
  // Event files too are exactly 0600 under the mask.
  EXPECT_EQ(testutil::modeOf(dir.path("fixture-relay/event-1.json")), 0600u);
}

// A folder found already is this user's own and is set to exactly 0700, as
// one made by the relay is; one that others could write into may hold their
// events, and is refused as it is.
TEST_F(FixtureRelayTest, AFoundFolderIsSetTo0700) {
  ASSERT_EQ(::mkdir(dir.path("relay").c_str(), 0700), 0);
  // Set by chmod because the mode given to mkdir is cut by the creation mask. With 0755 others can
  // read but not write, so the folder is accepted and tightened, and Check alone is enough to do
  // that.
  ASSERT_EQ(::chmod(dir.path("relay").c_str(), 0755), 0);
  auto relay = relayIn("relay");
  ASSERT_EQ(relay.Check(ctx, assignment).failure, std::error_code());
  EXPECT_EQ(testutil::modeOf(dir.path("relay")), 0700u);

  ASSERT_EQ(::mkdir(dir.path("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.path("open").c_str(), 0777), 0);
  auto open = relayIn("open");
  EXPECT_EQ(open.Check(ctx, assignment).failure, ErrInvalid);
  EXPECT_EQ(open.Deliver(ctx, assignment, event(1)), ErrInvalid);
  // A refused folder keeps its mode: tightening it would make a folder that others could have
  // filled look like one of the relay's own on the next call.
  EXPECT_EQ(testutil::modeOf(dir.path("open")), 0777u);
  EXPECT_TRUE(testutil::entries(dir.path("open")).empty());
}

// Once found or made, the folder is reached only through its descriptor:
// a folder renamed away and a link put in its place change nothing.
TEST_F(FixtureRelayTest, AFolderSwappedAfterItWasOpenedChangesNothing) {
  auto relay = relayIn("relay");
  // This delivery is what makes the relay open its folder; the swap below happens behind its back.
  ASSERT_EQ(relay.Deliver(ctx, assignment, event(1)), std::error_code());
  ASSERT_EQ(::rename(dir.path("relay").c_str(), dir.path("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.path("planted").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.path("planted").c_str(), dir.path("relay").c_str()), 0);
  // If the relay looked the folder up by name again, it would meet the link or this stop entry and
  // refuse the next delivery.
  testutil::writeFile(dir.path("planted/STOP"), "");

  EXPECT_EQ(relay.Deliver(ctx, assignment, event(2)), std::error_code());
  EXPECT_EQ(testutil::entries(dir.path("moved")),
            (std::vector<std::string>{"event-1.json", "event-2.json"}));
  EXPECT_EQ(testutil::entries(dir.path("planted")), std::vector<std::string>{"STOP"});

  // STOP counts where the relay's folder really is, and names no rule.
  testutil::writeFile(dir.path("moved/STOP"), "");
  const Violation why = relay.Check(ctx, assignment);
  EXPECT_EQ(why.failure, ErrNotPermitted);
  EXPECT_EQ(why.rule, Rule::None);
}

// An ended lease is named as the rule it breaks, with the lease's end and
// the instant it was judged at, so that a refusal can say why.
TEST_F(FixtureRelayTest, CheckNamesAnEndedLease) {
  now = assignment.LeaseExpiresAt;
  // One nanosecond past the end makes the two instants differ, so swapping the found and wanted
  // texts would be noticed.
  now.nanos += 1;
  auto relay = relayIn("relay");
  const Violation why = relay.Check(ctx, assignment);
  EXPECT_EQ(why.failure, ErrNotPermitted);
  EXPECT_EQ(why.rule, Rule::Ended);
  EXPECT_EQ(why.member, "leaseExpiresAt");
  EXPECT_EQ(why.found, timeText(assignment.LeaseExpiresAt));
  EXPECT_EQ(why.wanted, timeText(now));
}

TEST_F(FixtureRelayTest, RefusedDeliveryWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    std::error_code want;
  };
  // Faults in the event itself give ErrInvalid, while a foreign assignment, an ended lease or a
  // stop give ErrNotPermitted. Sequences start at 1, so 0 is refused as well as negative numbers.
  const Case cases[] = {
      {"other job", [](Event& e) { e.JobID = "7f3b"; }, ErrInvalid},
      {"other generation", [](Event& e) { e.Generation = 3; }, ErrInvalid},
      {"sequence 0", [](Event& e) { e.Sequence = 0; }, ErrInvalid},
      {"negative sequence", [](Event& e) { e.Sequence = -1; }, ErrInvalid},
  };
  auto relay = relayIn("relay");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = event(1);
    c.change(e);
    EXPECT_EQ(relay.Deliver(ctx, assignment, e), c.want);
    // The event is judged before the folder is made, so a refused one leaves no empty folder
    // behind.
    EXPECT_FALSE(exists(dir.path("relay")));
  }

  // A stop switch refuses an event that would otherwise be stored.
  ASSERT_EQ(::mkdir(dir.path("relay").c_str(), 0700), 0);
  testutil::writeFile(dir.path("relay/STOP"), "");
  EXPECT_EQ(relay.Deliver(ctx, assignment, event(1)), ErrNotPermitted);
  EXPECT_EQ(testutil::entries(dir.path("relay")), std::vector<std::string>{"STOP"});
}

TEST_F(FixtureRelayTest, RepeatedDeliveryAcceptsAndLeavesTheFileUntouched) {
  auto relay = relayIn("relay");
  const std::string path = dir.path("relay/event-2.json");
  ASSERT_EQ(relay.Deliver(ctx, assignment, event(2)), std::error_code());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // An equal event counts as delivered, so a caller that did not learn the outcome of a delivery
  // can simply repeat it.
  EXPECT_EQ(relay.Deliver(ctx, assignment, event(2)), std::error_code());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a rewrite would rename a new file into place
  EXPECT_EQ(testutil::readFile(path), json(event(2)));
  EXPECT_EQ(testutil::entries(dir.path("relay")), std::vector<std::string>{"event-2.json"});
}

TEST_F(FixtureRelayTest, DifferentEventUnderAStoredSequenceIsRefused) {
  // Each change touches one member and keeps the sequence, so the event still maps to the same
  // file. The offset case keeps the instant and is refused all the same.
  const std::pair<const char*, std::function<void(Event&)>> changes[] = {
      {"text", [](Event& e) { e.Text = "other"; }},
      {"kind", [](Event& e) { e.Kind = "RESULT"; }},
      {"id", [](Event& e) { e.EventID = "7f3a:2:9"; }},
      {"time", [](Event& e) { e.CreatedAt.nanos += 1; }},
      {"time offset", [](Event& e) { e.CreatedAt.offsetMinutes = 60; }},
  };
  auto relay = relayIn("relay");
  ASSERT_EQ(relay.Deliver(ctx, assignment, event(1)), std::error_code());
  const std::string stored = testutil::readFile(dir.path("relay/event-1.json"));
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Event other = event(1);
    change(other);
    EXPECT_EQ(relay.Deliver(ctx, assignment, other), ErrInvalid);
    EXPECT_EQ(testutil::readFile(dir.path("relay/event-1.json")), stored);
  }
}

TEST_F(FixtureRelayTest, StoredEventFileIsReadStrictlyAndWithinItsLimit) {
  const std::string good = json(event(1));
  const std::string other = json(event(1, "something else"));
  // Trailing spaces are valid JSON white space, so padding changes the size and not the event. A
  // size below the text's length would cut it short.
  const auto padded = [](std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
  };
  struct Case {
    const char* name;
    std::string stored;
    std::error_code want;
  };
  // The 100000-byte cases show that events are compared after decoding, not byte by byte: the
  // padded file differs from what the relay writes and is still accepted as the same event. One
  // more space passes the limit and is refused although the event is equal.
  const Case cases[] = {
      {"not JSON", "{\"eventId\":", ErrInvalid},
      {"empty", "", ErrInvalid},
      {"unknown key", good.substr(0, good.size() - 1) + ",\"extra\":1}", ErrInvalid},
      {"second value", good + good, ErrInvalid},
      {"100000 bytes, same event", padded(good, 100000), {}},
      {"100000 bytes, other event", padded(other, 100000), ErrInvalid},
      {"100001 bytes", padded(good, 100001), ErrInvalid},
  };
  auto relay = relayIn("relay");
  ASSERT_EQ(::mkdir(dir.path("relay").c_str(), 0700), 0);
  const std::string path = dir.path("relay/event-1.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::writeFile(path, c.stored);
    EXPECT_EQ(relay.Deliver(ctx, assignment, event(1)), c.want);
    // A stored file that cannot be read is left as it is; the relay neither repairs nor replaces
    // it.
    EXPECT_EQ(testutil::readFile(path), c.stored);
  }
}

// What stands in a stored event's place must be a regular file: a FIFO
// there must not keep the delivery waiting for a writer.
TEST_F(FixtureRelayTest, StoredEventThatIsNoRegularFileIsRefused) {
  auto relay = relayIn("relay");
  ASSERT_EQ(::mkdir(dir.path("relay").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.path("relay/event-1.json").c_str(), 0700), 0);
  // The answer is ErrInvalid and not the system's EISDIR, as for other unusable content in an
  // event's place.
  EXPECT_EQ(relay.Deliver(ctx, assignment, event(1)), ErrInvalid);
  ASSERT_EQ(::mkfifo(dir.path("relay/event-2.json").c_str(), 0600), 0);
  EXPECT_EQ(relay.Deliver(ctx, assignment, event(2)), ErrInvalid);
}

TEST_F(FixtureRelayTest, SequencesAreStoredInAnyOrder) {
  auto relay = relayIn("relay");
  // Starting at 5 and then storing 1 shows that the relay demands neither an unbroken run nor a
  // rising order.
  ASSERT_EQ(relay.Deliver(ctx, assignment, event(5)), std::error_code());
  ASSERT_EQ(relay.Deliver(ctx, assignment, event(1)), std::error_code());
  EXPECT_EQ(testutil::entries(dir.path("relay")),
            (std::vector<std::string>{"event-1.json", "event-5.json"}));
  EXPECT_EQ(testutil::readFile(dir.path("relay/event-5.json")), json(event(5)));
}

// A tool that reads the folder back finds each sequence under the name the
// relay gives it, and nothing under a name it never gives.
TEST(EventFileNameTest, SequenceIsReadBackFromTheNameAlone) {
  for (const std::int64_t sequence : {std::int64_t{1}, std::int64_t{42}, INT64_MAX}) {
    SCOPED_TRACE(sequence);
    EXPECT_EQ(EventFileSequence(EventFileName(sequence)), sequence);
  }
  // Leading zeros and signs are refused so that a sequence has exactly one name: event-01.json
  // must not pass for event-1.json. The long number is INT64_MAX plus one, 9223372036854775808,
  // which has to be rejected and not wrap to a negative value.
  for (const char* name : {"event-0.json", "event-01.json", "event--1.json", "event-+1.json",
                           "event-.json", "event-1.json.bak", "event-1.JSON", "Event-1.json",
                           "event-1 .json", "event-9223372036854775808.json", "STOP"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(EventFileSequence(name), std::nullopt);
  }
}

}  // namespace
}  // namespace connector
