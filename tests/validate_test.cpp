/*
 * Checks the validation rules of Config, Assignment and Output, including the limits on both sides
 * and the order in which broken rules are reported. The table tests start from a value meant to be
 * valid, change it for one case and compare the outcome with a Why; Output cases are written out
 * whole. Check() explains the failure and Validate() returns only its error code, so both are
 * called on the same value and must agree. Config cases depend on real files in a temporary
 * directory, while Assignment cases are judged against a fixed time and configuration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "records/records.hpp"
#include "sample_values.hpp"
#include "system/error.hpp"
#include "system/time.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using namespace samples;

// The limit applies to the unit's size in bytes times the count, so a two-byte unit repeated 101
// times gives 202 bytes but 101 code points. The length cases rely on that difference.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The rule a case must break, and only that one: the failure value the
// connector returns, and the rule and member that say why.
struct Why {
  // Left at its default this is the zero error code, so a plain `Why ok` expects success,
  // Rule::None and an empty member.
  std::error_code failure;
  Rule rule = Rule::None;
  std::string member;
};

// For a value that is wrong in itself or does not match the configuration, whatever the time.
Why bad(Rule rule, const char* member) { return {ErrInvalid, rule, member}; }
// For a well-formed job whose time has run out; the tables use it only with Rule::Ended.
Why refused(Rule rule, const char* member) { return {ErrNotPermitted, rule, member}; }

// Validate() must give exactly the failure that Check() explains.
void expectWhy(const Violation& got, std::error_code validated, const Why& want) {
  EXPECT_EQ(got.failure, want.failure);
  EXPECT_EQ(validated, want.failure);
  // Compared as integers, so a mismatch is reported as two plain numbers.
  EXPECT_EQ(static_cast<int>(got.rule), static_cast<int>(want.rule));
  EXPECT_EQ(got.member, want.member);
}

// ---------------------------------------------------------------------------
// Config

class ConfigValidateTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. If the directory cannot be made, the fatal assertion
  // keeps the test body from running against a half-built setup.
  void SetUp() override {
    // Without execute permission on purpose: permissions are not examined.
    testutil::writeFile(dir.path("agent"), "#!/bin/sh\n", 0600);
    ASSERT_EQ(::mkdir(dir.path("work").c_str(), 0700), 0);
  }

  // Both paths name what SetUp() created, so this passes only while those two entries exist with
  // their types unchanged.
  Config valid() const {
    Config c;
    c.AccountID = "account";
    c.DeviceID = "device";
    c.AgentID = "agent";
    c.Executable = dir.path("agent");
    c.Arguments = {"--flag", "value"};
    c.Workspace = dir.path("work");
    c.TimeoutSeconds = 60;
    return c;
  }

  struct Case {
    const char* name;
    // Lambdas that capture by reference use locals of the test body; that works because check()
    // runs them before it returns.
    std::function<void(Config&)> change;
    Why expected;
  };

  void check(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh copy for each case, so one case's change cannot leak into the next and break a
      // second rule.
      Config config = valid();
      c.change(config);
      expectWhy(config.Check(), config.Validate(), c.expected);
    }
  }

  // Google Test builds a new fixture object for each test, so links, pipes and replaced files made
  // by one test are made in that test's own TempDir.
  testutil::TempDir dir;
};

TEST_F(ConfigValidateTest, TextualRules) {
  const Why ok;
  // Limits are tested on both sides: 1 and 900 seconds pass while 0 and 901 fail, 32 arguments
  // pass and 33 fail, 4096 bytes pass and 4097 fail. An empty argument or an empty list is legal,
  // unlike an empty path or identity.
  check({
      {"valid", [](Config&) {}, ok},
      {"empty AccountID", [](Config& c) { c.AccountID.clear(); }, bad(Rule::Empty, "accountId")},
      {"empty DeviceID", [](Config& c) { c.DeviceID.clear(); }, bad(Rule::Empty, "deviceId")},
      {"empty AgentID", [](Config& c) { c.AgentID.clear(); }, bad(Rule::Empty, "agentId")},
      {"empty Executable", [](Config& c) { c.Executable.clear(); }, bad(Rule::Empty, "executable")},
      {"empty Workspace", [](Config& c) { c.Workspace.clear(); }, bad(Rule::Empty, "workspace")},
      {"TimeoutSeconds 0 (field left out)", [](Config& c) { c.TimeoutSeconds = 0; },
       bad(Rule::OutOfRange, "timeoutSeconds")},
      {"TimeoutSeconds negative", [](Config& c) { c.TimeoutSeconds = -1; },
       bad(Rule::OutOfRange, "timeoutSeconds")},
      {"TimeoutSeconds 1", [](Config& c) { c.TimeoutSeconds = 1; }, ok},
      {"TimeoutSeconds 900", [](Config& c) { c.TimeoutSeconds = 900; }, ok},
      {"TimeoutSeconds 901", [](Config& c) { c.TimeoutSeconds = 901; },
       bad(Rule::OutOfRange, "timeoutSeconds")},
      {"no arguments", [](Config& c) { c.Arguments.clear(); }, ok},
      {"32 arguments", [](Config& c) { c.Arguments.assign(32, "x"); }, ok},
      {"33 arguments", [](Config& c) { c.Arguments.assign(33, "x"); },
       bad(Rule::TooMany, "arguments")},
      {"argument of 4096 bytes", [](Config& c) { c.Arguments = {std::string(4096, 'a')}; }, ok},
      {"argument of 4097 bytes",
       [](Config& c) {
         // The first argument is fine, so the member must name the second one; the index counts
         // from 0.
         c.Arguments = {"ok", std::string(4097, 'a')};
       },
       bad(Rule::TooLong, "arguments[1]")},
      {"empty argument", [](Config& c) { c.Arguments = {""}; }, ok},
      {"byte 0 in the middle", [](Config& c) { c.Arguments = {std::string("a\0b", 3)}; },
       bad(Rule::ByteZero, "arguments[0]")},
      {"byte 0 alone",
       [](Config& c) {
         // Built by count, because the literal "\0" would convert to an empty string, and an empty
         // argument is allowed.
         c.Arguments = {"x", std::string(1, '\0')};
       },
       bad(Rule::ByteZero, "arguments[1]")},
      {"byte 0 at the end", [](Config& c) { c.Arguments = {std::string("ab\0", 3)}; },
       bad(Rule::ByteZero, "arguments[0]")},
  });
}

TEST_F(ConfigValidateTest, RelativePathsFailEvenWhenTheyNameRealFiles) {
  // From the test directory, "agent" and "work" would pass a status query; only
  // the first-byte rule rejects them.
  const std::string previous = std::filesystem::current_path().string();
  // The working directory belongs to the whole process, so the old one is saved first and restored
  // at the end. The expectations inside check() are not fatal, so a failing case still reaches the
  // restore.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  check({
      {"relative Executable", [](Config& c) { c.Executable = "agent"; },
       bad(Rule::NotAbsolute, "executable")},
      {"dot-relative Executable", [](Config& c) { c.Executable = "./agent"; },
       bad(Rule::NotAbsolute, "executable")},
      {"relative Workspace", [](Config& c) { c.Workspace = "work"; },
       bad(Rule::NotAbsolute, "workspace")},
  });
  ASSERT_EQ(::chdir(previous.c_str()), 0);
}

TEST_F(ConfigValidateTest, FileSystemRules) {
  // Links are followed: this one is accepted as the file it points to, and the link to the
  // directory likewise as a workspace.
  ASSERT_EQ(::symlink(dir.path("agent").c_str(), dir.path("agent-link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path("work").c_str(), dir.path("work-link").c_str()), 0);
  // symlink() does not need its target to exist. Following this link finds nothing, hence
  // NoSuchFile and not a complaint about the type.
  ASSERT_EQ(::symlink(dir.path("missing").c_str(), dir.path("dangling").c_str()), 0);
  // A pipe has a status but is no regular file. Opening it for reading would normally block until
  // a writer appears, so the type has to come from a status query.
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  const std::string d = dir.path();
  const Why ok;
  // A path below a regular file fails in the system with "not a directory", not "no such file",
  // yet is expected as NoSuchFile too. The path with ".." is accepted as it stands.
  check({
      {"Executable a symbolic link to a regular file",
       [&](Config& c) { c.Executable = d + "/agent-link"; }, ok},
      {"Executable a directory", [&](Config& c) { c.Executable = d + "/work"; },
       bad(Rule::NotRegularFile, "executable")},
      {"Executable a dangling link", [&](Config& c) { c.Executable = d + "/dangling"; },
       bad(Rule::NoSuchFile, "executable")},
      {"Executable missing", [&](Config& c) { c.Executable = d + "/missing"; },
       bad(Rule::NoSuchFile, "executable")},
      {"Executable a pipe", [&](Config& c) { c.Executable = d + "/fifo"; },
       bad(Rule::NotRegularFile, "executable")},
      {"Executable below a regular file", [&](Config& c) { c.Executable = d + "/agent/x"; },
       bad(Rule::NoSuchFile, "executable")},
      {"Executable with a parent component, unnormalised",
       [&](Config& c) { c.Executable = d + "/work/../agent"; }, ok},
      {"Executable a character device", [](Config& c) { c.Executable = "/dev/null"; },
       bad(Rule::NotRegularFile, "executable")},
      // Cut at the byte 0, each would name a file of the right type.
      {"Executable with a byte 0",
       [&](Config& c) { c.Executable = d + "/agent" + std::string(1, '\0') + "x"; },
       bad(Rule::ByteZero, "executable")},
      {"Workspace a symbolic link to a directory",
       [&](Config& c) { c.Workspace = d + "/work-link"; }, ok},
      {"Workspace a regular file", [&](Config& c) { c.Workspace = d + "/agent"; },
       bad(Rule::NotDirectory, "workspace")},
      {"Workspace a dangling link", [&](Config& c) { c.Workspace = d + "/dangling"; },
       bad(Rule::NoSuchFile, "workspace")},
      {"Workspace missing", [&](Config& c) { c.Workspace = d + "/missing"; },
       bad(Rule::NoSuchFile, "workspace")},
      {"Workspace the root", [](Config& c) { c.Workspace = "/"; }, ok},
      {"Workspace with a byte 0",
       [&](Config& c) { c.Workspace = d + "/work" + std::string(1, '\0') + "/x"; },
       bad(Rule::ByteZero, "workspace")},
  });
}

TEST_F(ConfigValidateTest, SeesTheFileSystemAtTheMomentOfTheCall) {
  // The object is const, so the different answers below can come only from the change on disk. An
  // answer remembered from the first call would fail here.
  const Config config = valid();
  ASSERT_EQ(config.Validate(), std::error_code());
  ASSERT_EQ(::unlink(dir.path("agent").c_str()), 0);
  // The path is the same and still exists, but now names a directory, so the rule is
  // NotRegularFile and not NoSuchFile.
  ASSERT_EQ(::mkdir(dir.path("agent").c_str(), 0700), 0);
  EXPECT_EQ(config.Check().rule, Rule::NotRegularFile);
  EXPECT_EQ(config.Validate(), ErrInvalid);
}

// ---------------------------------------------------------------------------
// Assignment

class AssignmentValidateTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

  AssignmentValidateTest() : config(sampleConfig()) {}

  // The seconds and nanoseconds fix the instant; the offset only changes how it is written.
  // at(kNow, 500, 60) is therefore the same moment as at(kNow, 500).
  static Time at(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetMinutes = 0) {
    return Time{seconds, nanos, offsetMinutes};
  }

  // The sample job, with a lease five minutes after kNow.
  Assignment valid() const {
    Assignment a = sampleAssignment();
    // The sample's own lease end is replaced so that it lies after the fixture's `now`, whatever
    // the sample holds.
    a.LeaseExpiresAt = at(kNow + 300, 0);
    return a;
  }

  struct Case {
    const char* name;
    std::function<void(Assignment&)> change;
    Why expected;
  };

  void check(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Assignment a = valid();
      c.change(a);
      // The time is passed in and not read from a clock, so Check() and Validate() judge the same
      // instant and cases one nanosecond apart stay exact.
      expectWhy(a.Check(now, config), a.Validate(now, config), c.expected);
    }
  }

  // The 500 nanoseconds leave room on both sides, so the neighbours 499 and 501 fall within the
  // same second.
  const Time now = at(kNow, 500);
  Config config;
};

TEST_F(AssignmentValidateTest, IdentitiesIdentifiersAndGeneration) {
  const Why ok;
  // Identities must match the configuration byte for byte, including case and a trailing byte 0.
  // JobID and LeaseID are limited to 200 bytes, not characters: 101 two-byte characters are 202
  // bytes and fail. A JobID that is not UTF-8 still passes, since only its length is judged.
  check({
      {"valid", [](Assignment&) {}, ok},
      {"AccountID differs only in case", [](Assignment& a) { a.AccountID = "Acct"; },
       bad(Rule::Differs, "accountId")},
      {"AccountID a prefix", [](Assignment& a) { a.AccountID = "acc"; },
       bad(Rule::Differs, "accountId")},
      {"AccountID with trailing byte 0",
       [](Assignment& a) { a.AccountID = std::string("acct\0", 5); },
       bad(Rule::Differs, "accountId")},
      {"DeviceID differs", [](Assignment& a) { a.DeviceID = "dev2"; },
       bad(Rule::Differs, "deviceId")},
      {"AgentID differs", [](Assignment& a) { a.AgentID = "AGENT"; },
       bad(Rule::Differs, "agentId")},
      {"JobID empty", [](Assignment& a) { a.JobID.clear(); }, bad(Rule::Empty, "jobId")},
      {"JobID of 200 bytes", [](Assignment& a) { a.JobID = std::string(200, 'j'); }, ok},
      {"JobID of 201 bytes", [](Assignment& a) { a.JobID = std::string(201, 'j'); },
       bad(Rule::TooLong, "jobId")},
      {"JobID of 100 two-byte characters", [](Assignment& a) { a.JobID = repeat(kTwoByte, 100); },
       ok},
      {"JobID of 101 two-byte characters (202 bytes)",
       [](Assignment& a) { a.JobID = repeat(kTwoByte, 101); }, bad(Rule::TooLong, "jobId")},
      {"JobID not UTF-8 is not judged as text", [](Assignment& a) { a.JobID = "\xFF\xFE"; }, ok},
      {"LeaseID empty", [](Assignment& a) { a.LeaseID.clear(); }, bad(Rule::Empty, "leaseId")},
      {"LeaseID of 200 bytes", [](Assignment& a) { a.LeaseID = std::string(200, 'l'); }, ok},
      {"LeaseID of 201 bytes", [](Assignment& a) { a.LeaseID = std::string(201, 'l'); },
       bad(Rule::TooLong, "leaseId")},
      {"LeaseID of 101 two-byte characters",
       [](Assignment& a) { a.LeaseID = repeat(kTwoByte, 101); }, bad(Rule::TooLong, "leaseId")},
      {"Generation 0", [](Assignment& a) { a.Generation = 0; },
       bad(Rule::OutOfRange, "generation")},
      {"Generation negative", [](Assignment& a) { a.Generation = -1; },
       bad(Rule::OutOfRange, "generation")},
      {"Generation large", [](Assignment& a) { a.Generation = INT64_MAX; }, ok},
  });
}

TEST_F(AssignmentValidateTest, LeaseAndDeadline) {
  const Why ok;
  const Time exactlyNow = now;
  const Time oneNanoLater = at(kNow, 501);
  const Time oneNanoEarlier = at(kNow, 499);
  // The same instant as `now`, written one hour east of UTC.
  const Time nowAtPlusOne = at(kNow, 500, 60);
  // An end time must lie strictly after `now`; an equal instant has already ended. Seconds weigh
  // before nanoseconds: kNow + 1 with 100 ns is later than kNow with 500 ns, though 100 is less
  // than 500. A missing deadline sets no limit, but a lease left at its default counts as ended.
  check({
      {"lease ends exactly now", [&](Assignment& a) { a.LeaseExpiresAt = exactlyNow; },
       refused(Rule::Ended, "leaseExpiresAt")},
      {"lease ends one nanosecond later", [&](Assignment& a) { a.LeaseExpiresAt = oneNanoLater; },
       ok},
      {"lease ended one nanosecond ago", [&](Assignment& a) { a.LeaseExpiresAt = oneNanoEarlier; },
       refused(Rule::Ended, "leaseExpiresAt")},
      {"lease ended long ago", [&](Assignment& a) { a.LeaseExpiresAt = at(kNow - 86400, 0); },
       refused(Rule::Ended, "leaseExpiresAt")},
      {"lease left out of the input (year 1)", [](Assignment& a) { a.LeaseExpiresAt = Time{}; },
       refused(Rule::Ended, "leaseExpiresAt")},
      {"lease equal to now in another offset",
       [&](Assignment& a) { a.LeaseExpiresAt = nowAtPlusOne; },
       refused(Rule::Ended, "leaseExpiresAt")},
      {"lease one nanosecond later in another offset",
       [&](Assignment& a) { a.LeaseExpiresAt = at(kNow, 501, -300); }, ok},
      {"lease later by a whole second with fewer nanoseconds",
       [&](Assignment& a) { a.LeaseExpiresAt = at(kNow + 1, 100); }, ok},
      {"lease earlier by a second with more nanoseconds",
       [&](Assignment& a) { a.LeaseExpiresAt = at(kNow - 1, 900); },
       refused(Rule::Ended, "leaseExpiresAt")},
      {"deadline absent", [](Assignment& a) { a.DeadlineAt.reset(); }, ok},
      {"deadline exactly now", [&](Assignment& a) { a.DeadlineAt = exactlyNow; },
       refused(Rule::Ended, "deadlineAt")},
      {"deadline one nanosecond later", [&](Assignment& a) { a.DeadlineAt = oneNanoLater; }, ok},
      {"deadline passed", [&](Assignment& a) { a.DeadlineAt = at(kNow - 60, 0); },
       refused(Rule::Ended, "deadlineAt")},
      {"deadline equal to now in another offset",
       [&](Assignment& a) { a.DeadlineAt = nowAtPlusOne; }, refused(Rule::Ended, "deadlineAt")},
      {"deadline before the lease end but after now",
       [&](Assignment& a) { a.DeadlineAt = at(kNow + 10, 0); }, ok},
  });
}

TEST_F(AssignmentValidateTest, FreeTexts) {
  const Why ok;
  // These limits count code points, not bytes: 200 four-byte characters take 800 bytes and pass as
  // a TaskTitle. A combining mark counts separately, so 100 pairs fill the 200 and one more "x"
  // breaks the rule. TaskNotes and Instructions may hold 4000, DefinitionOfDone 2000.
  check({
      {"empty TaskTitle and TaskNotes",
       [](Assignment& a) {
         // The title and the notes may be empty; Instructions and DefinitionOfDone may not.
         a.TaskTitle.clear();
         a.TaskNotes.clear();
       },
       ok},
      {"TaskTitle of 200 four-byte code points",
       [](Assignment& a) { a.TaskTitle = repeat(kFourByte, 200); }, ok},
      {"TaskTitle of 201 four-byte code points",
       [](Assignment& a) { a.TaskTitle = repeat(kFourByte, 201); },
       bad(Rule::TooManyCodePoints, "taskTitle")},
      {"TaskTitle of 200 code points with combining marks",
       [](Assignment& a) { a.TaskTitle = repeat(kCombining, 100); }, ok},
      {"TaskTitle of 201 code points with combining marks",
       [](Assignment& a) { a.TaskTitle = repeat(kCombining, 100) + "x"; },
       bad(Rule::TooManyCodePoints, "taskTitle")},
      {"TaskTitle with a surrogate", [](Assignment& a) { a.TaskTitle = "ab\xED\xA0\x80"; },
       bad(Rule::NotUtf8, "taskTitle")},
      {"TaskTitle of one stray byte", [](Assignment& a) { a.TaskTitle = "\x80"; },
       bad(Rule::NotUtf8, "taskTitle")},
      {"TaskNotes of 4000 three-byte code points",
       [](Assignment& a) { a.TaskNotes = repeat(kThreeByte, 4000); }, ok},
      {"TaskNotes of 4001 code points", [](Assignment& a) { a.TaskNotes = std::string(4001, 'n'); },
       bad(Rule::TooManyCodePoints, "taskNotes")},
      {"TaskNotes with an overlong form", [](Assignment& a) { a.TaskNotes = "\xC0\xAF"; },
       bad(Rule::NotUtf8, "taskNotes")},
      {"Instructions empty", [](Assignment& a) { a.Instructions.clear(); },
       bad(Rule::Empty, "instructions")},
      {"Instructions of 4000 two-byte code points",
       [](Assignment& a) { a.Instructions = repeat(kTwoByte, 4000); }, ok},
      {"Instructions of 4001 code points",
       [](Assignment& a) { a.Instructions = std::string(4001, 'i'); },
       bad(Rule::TooManyCodePoints, "instructions")},
      {"Instructions truncated",
       [](Assignment& a) { a.Instructions = "go " + kFourByte.substr(0, 3); },
       bad(Rule::NotUtf8, "instructions")},
      {"DefinitionOfDone empty", [](Assignment& a) { a.DefinitionOfDone.clear(); },
       bad(Rule::Empty, "definitionOfDone")},
      {"DefinitionOfDone of 2000 four-byte code points",
       [](Assignment& a) { a.DefinitionOfDone = repeat(kFourByte, 2000); }, ok},
      {"DefinitionOfDone of 2001 code points",
       [](Assignment& a) { a.DefinitionOfDone = std::string(2001, 'd'); },
       bad(Rule::TooManyCodePoints, "definitionOfDone")},
      {"DefinitionOfDone above U+10FFFF",
       [](Assignment& a) { a.DefinitionOfDone = "\xF4\x90\x80\x80"; },
       bad(Rule::NotUtf8, "definitionOfDone")},
  });
}

// Each case breaks two rules at once, and only the earlier one may be reported. Together they fix
// the order: identities and identifiers, then the generation, then lease and deadline, then the
// texts. Changing that order can change the error code as well as the explanation.
TEST_F(AssignmentValidateTest, FirstBrokenRuleDecidesTheFailure) {
  const Time expired = at(kNow - 1, 0);
  check({
      {"another account with an expired lease",
       [&](Assignment& a) {
         // The mismatch must win: a job for another account gives ErrInvalid even though its lease
         // has ended too, which alone would give ErrNotPermitted.
         a.AccountID = "other";
         a.LeaseExpiresAt = expired;
       },
       bad(Rule::Differs, "accountId")},
      {"empty LeaseID with an expired lease",
       [&](Assignment& a) {
         a.LeaseID.clear();
         a.LeaseExpiresAt = expired;
       },
       bad(Rule::Empty, "leaseId")},
      {"Generation 0 with a passed deadline",
       [&](Assignment& a) {
         // Puts the generation ahead of the deadline, so the result is ErrInvalid and not
         // ErrNotPermitted.
         a.Generation = 0;
         a.DeadlineAt = expired;
       },
       bad(Rule::OutOfRange, "generation")},
      {"expired lease with empty Instructions",
       [&](Assignment& a) {
         // Here the order turns the other way for the error code: time is judged before the texts,
         // so the expired lease gives ErrNotPermitted and the empty text goes unreported.
         a.LeaseExpiresAt = expired;
         a.Instructions.clear();
       },
       refused(Rule::Ended, "leaseExpiresAt")},
      {"passed deadline with a TaskTitle that is not UTF-8",
       [&](Assignment& a) {
         // The deadline also comes before the texts, including the test for valid UTF-8.
         a.DeadlineAt = expired;
         a.TaskTitle = "\xFF";
       },
       refused(Rule::Ended, "deadlineAt")},
  });
}

// ---------------------------------------------------------------------------
// Output

TEST(OutputValidateTest, KindAndText) {
  const Why ok;
  struct Case {
    const char* name;
    Output output;
    Why expected;
  };
  // The kind must equal one of three words exactly, with no trimming or change of case. The length
  // 7 keeps the byte 0 after RESULT, which would otherwise be lost and leave a valid kind. The
  // text limit counts code points, so 12000 three-byte characters, 36000 bytes, still pass.
  const Case cases[] = {
      {"PROGRESS", {"PROGRESS", "working"}, ok},
      {"QUESTION", {"QUESTION", "which one?"}, ok},
      {"RESULT", {"RESULT", "done"}, ok},
      {"kind in other case", {"Progress", "working"}, bad(Rule::UnknownKind, "kind")},
      {"kind in lower case", {"result", "done"}, bad(Rule::UnknownKind, "kind")},
      {"kind with trailing space", {"PROGRESS ", "working"}, bad(Rule::UnknownKind, "kind")},
      {"kind with leading space", {" RESULT", "done"}, bad(Rule::UnknownKind, "kind")},
      {"kind with line feed", {"RESULT\n", "done"}, bad(Rule::UnknownKind, "kind")},
      {"kind with trailing byte 0",
       {std::string("RESULT\0", 7), "done"},
       bad(Rule::UnknownKind, "kind")},
      {"kind of another event", {"ACKNOWLEDGED", "ok"}, bad(Rule::UnknownKind, "kind")},
      {"kind empty", {"", "text"}, bad(Rule::UnknownKind, "kind")},
      {"text empty", {"RESULT", ""}, bad(Rule::Empty, "text")},
      {"text not UTF-8", {"RESULT", "caf\xE9"}, bad(Rule::NotUtf8, "text")},
      {"text with a surrogate", {"PROGRESS", "\xED\xBF\xBF"}, bad(Rule::NotUtf8, "text")},
      {"text of 12000 code points", {"RESULT", std::string(12000, 't')}, ok},
      {"text of 12001 code points",
       {"RESULT", std::string(12001, 't')},
       bad(Rule::TooManyCodePoints, "text")},
      {"text of 12000 three-byte code points", {"QUESTION", repeat(kThreeByte, 12000)}, ok},
      {"text of 12001 four-byte code points",
       {"QUESTION", repeat(kFourByte, 12001)},
       bad(Rule::TooManyCodePoints, "text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectWhy(c.output.Check(), c.output.Validate(), c.expected);
  }
}

// What a person is shown: the value that broke the rule and the other side of it.
TEST(ViolationTest, CarriesTheValuesOnBothSidesOfTheRule) {
  Config config = sampleConfig();
  config.TimeoutSeconds = 0;
  Violation v = config.Check();
  // The values are text, so a number appears in decimal and a range in words.
  EXPECT_EQ(v.found, "0");
  EXPECT_EQ(v.wanted, "1 to 900");

  // Back within 1 to 900, so the timeout is no second broken rule when the configuration is
  // checked again at the end.
  config.TimeoutSeconds = 10;
  Assignment job = sampleAssignment();
  // The lease set next has ended as well, but the identity is judged first, so this value is the
  // one reported.
  job.AgentID = "b";
  job.LeaseExpiresAt = Time{1767225600, 0, 0};  // 2026-01-01T00:00:00Z
  // This is 180.5 seconds after the lease end, which is why the expected text below reads
  // 00:03:00.5.
  const Time now{1767225780, 500000000, 0};
  v = job.Check(now, config);
  EXPECT_EQ(v.found, "b");       // the job's
  EXPECT_EQ(v.wanted, "agent");  // the configuration's

  // Repairing the identity uncovers the next broken rule, the ended lease. For it, `found` is the
  // lease end and `wanted` is the time it was compared with.
  job.AgentID = config.AgentID;
  v = job.Check(now, config);
  EXPECT_EQ(v.found, "2026-01-01T00:00:00Z");
  EXPECT_EQ(v.wanted, "2026-01-01T00:03:00.5Z");

  // Now 119.5 seconds after `now`, so the times pass and the check reaches the title.
  job.LeaseExpiresAt = Time{1767225900, 0, 0};
  // C3 at offset 2 announces a two-byte sequence, but "(" is no continuation byte. The offset
  // counts from 0 and points to the lead byte, not to the byte that fails to continue it.
  job.TaskTitle = "ab\xC3(";
  v = job.Check(now, config);
  EXPECT_EQ(v.found, "2");  // the offset of the first byte that is no valid sequence

  // For a text that is too long, `found` is the number of code points, 201, and not the 804 bytes.
  job.TaskTitle = repeat(kFourByte, 201);
  v = job.Check(now, config);
  EXPECT_EQ(v.found, "201");
  EXPECT_EQ(v.wanted, "200");

  // An absolute path, so it gets past the first-byte rule and fails only when the file system is
  // asked.
  config.Executable = "/nonexistent/agent";
  v = config.Check();
  EXPECT_EQ(v.wanted, "/nonexistent/agent");
  // The expected message is taken from the system category and not written out, because its
  // wording depends on the platform.
  EXPECT_EQ(v.found, std::error_code(ENOENT, std::system_category()).message());
}

}  // namespace
}  // namespace connector
