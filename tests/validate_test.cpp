#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "connector/error.hpp"
#include "connector/records.hpp"
#include "connector/time.hpp"
#include "connector/utf8.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string kTwoByte = "\xC3\xA9";           // U+00E9
const std::string kThreeByte = "\xE2\x80\x94";     // U+2014
const std::string kFourByte = "\xF0\x9F\x98\x80";  // U+1F600
const std::string kCombining = "e\xCC\x81";        // e + U+0301, two code points

// ---------------------------------------------------------------------------
// UTF-8

TEST(Utf8Test, ValidSequencesAndTheirCodePointCounts) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t codePoints;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"byte 0 is a code point", std::string("a\0b", 3), 3},
      {"U+0080, smallest two-byte", "\xC2\x80", 1},
      {"U+07FF, largest two-byte", "\xDF\xBF", 1},
      {"U+0800, smallest three-byte", "\xE0\xA0\x80", 1},
      {"U+D7FF, just below the surrogates", "\xED\x9F\xBF", 1},
      {"U+E000, just above the surrogates", "\xEE\x80\x80", 1},
      {"U+FFFF, largest three-byte", "\xEF\xBF\xBF", 1},
      {"U+10000, smallest four-byte", "\xF0\x90\x80\x80", 1},
      {"U+10FFFF, the largest code point", "\xF4\x8F\xBF\xBF", 1},
      {"mixed lengths", "a" + kTwoByte + kThreeByte + kFourByte + "z", 5},
      {"combining mark counts on its own", kCombining, 2},
  };
  // ASCII runs are skipped eight bytes at a time: each case also stands
  // between runs long enough for that, at every alignment.
  const std::string run = "0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(utf8::isValid(c.text));
    EXPECT_EQ(utf8::countCodePoints(c.text), c.codePoints);
    for (std::size_t shift = 0; shift < 8; ++shift) {
      const std::string padded = run.substr(shift) + c.text + run;
      EXPECT_TRUE(utf8::isValid(padded));
      EXPECT_EQ(utf8::countCodePoints(padded), c.codePoints + padded.size() - c.text.size());
    }
  }
}

TEST(Utf8Test, InvalidSequences) {
  const std::pair<const char*, std::string> cases[] = {
      {"stray continuation byte", "\x80"},
      {"stray continuation after ascii", "a\xBF"},
      {"overlong two-byte NUL", "\xC0\x80"},
      {"overlong two-byte, C1", "\xC1\xBF"},
      {"overlong three-byte", "\xE0\x80\x80"},
      {"overlong three-byte, top of range", "\xE0\x9F\xBF"},
      {"overlong four-byte", "\xF0\x80\x80\x80"},
      {"overlong four-byte, top of range", "\xF0\x8F\xBF\xBF"},
      {"surrogate U+D800", "\xED\xA0\x80"},
      {"surrogate U+DFFF", "\xED\xBF\xBF"},
      {"U+110000", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"byte FE", "\xFE"},
      {"byte FF", "\xFF"},
      {"truncated two-byte at end", "ab\xC3"},
      {"truncated three-byte at end", "\xE2\x80"},
      {"truncated four-byte at end", "\xF0\x9F\x98"},
      {"two-byte lead followed by ascii",
       "\xC3"
       "a"},
      {"three-byte with ascii in the middle", "\xE2\x28\xA1"},
      {"three-byte cut short by ascii",
       "\xE2\x80"
       "a"},
      {"four-byte cut short by ascii",
       "\xF0\x9F\x98"
       "a"},
      {"invalid after valid text", kFourByte + kTwoByte + "\xFF"},
  };
  const std::string run = "0123456789abcdef";
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(utf8::isValid(text));
    for (std::size_t shift = 0; shift < 8; ++shift) {
      EXPECT_FALSE(utf8::isValid(run.substr(shift) + text));
      EXPECT_FALSE(utf8::isValid(run.substr(shift) + text + run));
    }
  }
}

TEST(Utf8Test, SequenceLengthNeverReadsPastTheAvailableBytes) {
  // The lead byte promises more than is available; the bytes after it in
  // memory would complete the sequence and must not be looked at.
  const unsigned char buf[] = {0xF0, 0x9F, 0x98, 0x80};
  for (std::size_t n = 1; n < 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(utf8::sequenceLength(buf, n), 0u);
  }
  EXPECT_EQ(utf8::sequenceLength(buf, 4), 4u);
  const unsigned char three[] = {0xE2, 0x80, 0x94};
  EXPECT_EQ(utf8::sequenceLength(three, 2), 0u);
  EXPECT_EQ(utf8::sequenceLength(three, 3), 3u);
  const unsigned char two[] = {0xC3, 0xA9};
  EXPECT_EQ(utf8::sequenceLength(two, 1), 0u);
  EXPECT_EQ(utf8::sequenceLength(two, 2), 2u);
}

// ---------------------------------------------------------------------------
// Config

class ConfigValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without execute permission on purpose: permissions are not examined.
    testutil::writeFile(dir.path("agent"), "#!/bin/sh\n", 0600);
    ASSERT_EQ(::mkdir(dir.path("work").c_str(), 0700), 0);
  }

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
    std::function<void(Config&)> change;
    std::error_code expected;
  };

  void check(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Config config = valid();
      c.change(config);
      EXPECT_EQ(config.Validate(), c.expected);
    }
  }

  testutil::TempDir dir;
};

TEST_F(ConfigValidateTest, TextualRules) {
  const std::error_code ok;
  check({
      {"valid", [](Config&) {}, ok},
      {"empty AccountID", [](Config& c) { c.AccountID.clear(); }, ErrInvalid},
      {"empty DeviceID", [](Config& c) { c.DeviceID.clear(); }, ErrInvalid},
      {"empty AgentID", [](Config& c) { c.AgentID.clear(); }, ErrInvalid},
      {"empty Executable", [](Config& c) { c.Executable.clear(); }, ErrInvalid},
      {"empty Workspace", [](Config& c) { c.Workspace.clear(); }, ErrInvalid},
      {"TimeoutSeconds 0 (field left out)", [](Config& c) { c.TimeoutSeconds = 0; }, ErrInvalid},
      {"TimeoutSeconds negative", [](Config& c) { c.TimeoutSeconds = -1; }, ErrInvalid},
      {"TimeoutSeconds 1", [](Config& c) { c.TimeoutSeconds = 1; }, ok},
      {"TimeoutSeconds 900", [](Config& c) { c.TimeoutSeconds = 900; }, ok},
      {"TimeoutSeconds 901", [](Config& c) { c.TimeoutSeconds = 901; }, ErrInvalid},
      {"no arguments", [](Config& c) { c.Arguments.clear(); }, ok},
      {"32 arguments", [](Config& c) { c.Arguments.assign(32, "x"); }, ok},
      {"33 arguments", [](Config& c) { c.Arguments.assign(33, "x"); }, ErrInvalid},
      {"argument of 4096 bytes", [](Config& c) { c.Arguments = {std::string(4096, 'a')}; }, ok},
      {"argument of 4097 bytes",
       [](Config& c) {
         c.Arguments = {"ok", std::string(4097, 'a')};
       },
       ErrInvalid},
      {"empty argument", [](Config& c) { c.Arguments = {""}; }, ok},
      {"byte 0 in the middle", [](Config& c) { c.Arguments = {std::string("a\0b", 3)}; },
       ErrInvalid},
      {"byte 0 alone",
       [](Config& c) {
         c.Arguments = {"x", std::string(1, '\0')};
       },
       ErrInvalid},
      {"byte 0 at the end", [](Config& c) { c.Arguments = {std::string("ab\0", 3)}; }, ErrInvalid},
  });
}

TEST_F(ConfigValidateTest, RelativePathsFailEvenWhenTheyNameRealFiles) {
  // From the test directory, "agent" and "work" would pass a status query; only
  // the first-byte rule rejects them.
  const std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  check({
      {"relative Executable", [](Config& c) { c.Executable = "agent"; }, ErrInvalid},
      {"dot-relative Executable", [](Config& c) { c.Executable = "./agent"; }, ErrInvalid},
      {"relative Workspace", [](Config& c) { c.Workspace = "work"; }, ErrInvalid},
  });
  ASSERT_EQ(::chdir(previous.c_str()), 0);
}

TEST_F(ConfigValidateTest, FileSystemRules) {
  ASSERT_EQ(::symlink(dir.path("agent").c_str(), dir.path("agent-link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path("work").c_str(), dir.path("work-link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path("missing").c_str(), dir.path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  const std::string d = dir.path();
  const std::error_code ok;
  check({
      {"Executable a symbolic link to a regular file",
       [&](Config& c) { c.Executable = d + "/agent-link"; }, ok},
      {"Executable a directory", [&](Config& c) { c.Executable = d + "/work"; }, ErrInvalid},
      {"Executable a dangling link", [&](Config& c) { c.Executable = d + "/dangling"; },
       ErrInvalid},
      {"Executable missing", [&](Config& c) { c.Executable = d + "/missing"; }, ErrInvalid},
      {"Executable a pipe", [&](Config& c) { c.Executable = d + "/fifo"; }, ErrInvalid},
      {"Executable below a regular file", [&](Config& c) { c.Executable = d + "/agent/x"; },
       ErrInvalid},
      {"Executable with a parent component, unnormalised",
       [&](Config& c) { c.Executable = d + "/work/../agent"; }, ok},
      {"Executable a character device", [](Config& c) { c.Executable = "/dev/null"; }, ErrInvalid},
      // Cut at the byte 0, each would name a file of the right type.
      {"Executable with a byte 0",
       [&](Config& c) { c.Executable = d + "/agent" + std::string(1, '\0') + "x"; }, ErrInvalid},
      {"Workspace a symbolic link to a directory",
       [&](Config& c) { c.Workspace = d + "/work-link"; }, ok},
      {"Workspace a regular file", [&](Config& c) { c.Workspace = d + "/agent"; }, ErrInvalid},
      {"Workspace a dangling link", [&](Config& c) { c.Workspace = d + "/dangling"; }, ErrInvalid},
      {"Workspace missing", [&](Config& c) { c.Workspace = d + "/missing"; }, ErrInvalid},
      {"Workspace the root", [](Config& c) { c.Workspace = "/"; }, ok},
      {"Workspace with a byte 0",
       [&](Config& c) { c.Workspace = d + "/work" + std::string(1, '\0') + "/x"; }, ErrInvalid},
  });
}

TEST_F(ConfigValidateTest, SeesTheFileSystemAtTheMomentOfTheCall) {
  const Config config = valid();
  ASSERT_EQ(config.Validate(), std::error_code());
  ASSERT_EQ(::unlink(dir.path("agent").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.path("agent").c_str(), 0700), 0);
  EXPECT_EQ(config.Validate(), ErrInvalid);
}

// ---------------------------------------------------------------------------
// Assignment

class AssignmentValidateTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

  AssignmentValidateTest() {
    config.AccountID = "account";
    config.DeviceID = "device";
    config.AgentID = "agent";
  }

  static Time at(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetMinutes = 0) {
    return Time{seconds, nanos, offsetMinutes};
  }

  Assignment valid() const {
    Assignment a;
    a.JobID = "job-1";
    a.Generation = 1;
    a.AccountID = "account";
    a.DeviceID = "device";
    a.AgentID = "agent";
    a.LeaseID = "lease-1";
    a.LeaseExpiresAt = at(kNow + 300, 0);
    a.TaskTitle = "Title";
    a.TaskNotes = "Notes";
    a.Instructions = "Do it.";
    a.DefinitionOfDone = "Done.";
    return a;
  }

  struct Case {
    const char* name;
    std::function<void(Assignment&)> change;
    std::error_code expected;
  };

  void check(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Assignment a = valid();
      c.change(a);
      EXPECT_EQ(a.Validate(now, config), c.expected);
    }
  }

  const Time now = at(kNow, 500);
  Config config;
};

TEST_F(AssignmentValidateTest, IdentitiesIdentifiersAndGeneration) {
  const std::error_code ok;
  check({
      {"valid", [](Assignment&) {}, ok},
      {"AccountID differs only in case", [](Assignment& a) { a.AccountID = "Account"; },
       ErrInvalid},
      {"AccountID a prefix", [](Assignment& a) { a.AccountID = "accoun"; }, ErrInvalid},
      {"AccountID with trailing byte 0",
       [](Assignment& a) { a.AccountID = std::string("account\0", 8); }, ErrInvalid},
      {"DeviceID differs", [](Assignment& a) { a.DeviceID = "device2"; }, ErrInvalid},
      {"AgentID differs", [](Assignment& a) { a.AgentID = "AGENT"; }, ErrInvalid},
      {"JobID empty", [](Assignment& a) { a.JobID.clear(); }, ErrInvalid},
      {"JobID of 200 bytes", [](Assignment& a) { a.JobID = std::string(200, 'j'); }, ok},
      {"JobID of 201 bytes", [](Assignment& a) { a.JobID = std::string(201, 'j'); }, ErrInvalid},
      {"JobID of 100 two-byte characters", [](Assignment& a) { a.JobID = repeat(kTwoByte, 100); },
       ok},
      {"JobID of 101 two-byte characters (202 bytes)",
       [](Assignment& a) { a.JobID = repeat(kTwoByte, 101); }, ErrInvalid},
      {"JobID not UTF-8 is not judged as text", [](Assignment& a) { a.JobID = "\xFF\xFE"; }, ok},
      {"LeaseID empty", [](Assignment& a) { a.LeaseID.clear(); }, ErrInvalid},
      {"LeaseID of 200 bytes", [](Assignment& a) { a.LeaseID = std::string(200, 'l'); }, ok},
      {"LeaseID of 201 bytes", [](Assignment& a) { a.LeaseID = std::string(201, 'l'); },
       ErrInvalid},
      {"LeaseID of 101 two-byte characters",
       [](Assignment& a) { a.LeaseID = repeat(kTwoByte, 101); }, ErrInvalid},
      {"Generation 0", [](Assignment& a) { a.Generation = 0; }, ErrInvalid},
      {"Generation negative", [](Assignment& a) { a.Generation = -1; }, ErrInvalid},
      {"Generation large", [](Assignment& a) { a.Generation = INT64_MAX; }, ok},
  });
}

TEST_F(AssignmentValidateTest, LeaseAndDeadline) {
  const std::error_code ok;
  const Time exactlyNow = now;
  const Time oneNanoLater = at(kNow, 501);
  const Time oneNanoEarlier = at(kNow, 499);
  // The same instant as `now`, written one hour east of UTC.
  const Time nowAtPlusOne = at(kNow, 500, 60);
  check({
      {"lease ends exactly now", [&](Assignment& a) { a.LeaseExpiresAt = exactlyNow; },
       ErrNotPermitted},
      {"lease ends one nanosecond later", [&](Assignment& a) { a.LeaseExpiresAt = oneNanoLater; },
       ok},
      {"lease ended one nanosecond ago", [&](Assignment& a) { a.LeaseExpiresAt = oneNanoEarlier; },
       ErrNotPermitted},
      {"lease ended long ago", [&](Assignment& a) { a.LeaseExpiresAt = at(kNow - 86400, 0); },
       ErrNotPermitted},
      {"lease left out of the input (year 1)", [](Assignment& a) { a.LeaseExpiresAt = Time{}; },
       ErrNotPermitted},
      {"lease equal to now in another offset",
       [&](Assignment& a) { a.LeaseExpiresAt = nowAtPlusOne; }, ErrNotPermitted},
      {"lease one nanosecond later in another offset",
       [&](Assignment& a) { a.LeaseExpiresAt = at(kNow, 501, -300); }, ok},
      {"lease later by a whole second with fewer nanoseconds",
       [&](Assignment& a) { a.LeaseExpiresAt = at(kNow + 1, 100); }, ok},
      {"lease earlier by a second with more nanoseconds",
       [&](Assignment& a) { a.LeaseExpiresAt = at(kNow - 1, 900); }, ErrNotPermitted},
      {"deadline absent", [](Assignment& a) { a.DeadlineAt.reset(); }, ok},
      {"deadline exactly now", [&](Assignment& a) { a.DeadlineAt = exactlyNow; }, ErrNotPermitted},
      {"deadline one nanosecond later", [&](Assignment& a) { a.DeadlineAt = oneNanoLater; }, ok},
      {"deadline passed", [&](Assignment& a) { a.DeadlineAt = at(kNow - 60, 0); }, ErrNotPermitted},
      {"deadline equal to now in another offset",
       [&](Assignment& a) { a.DeadlineAt = nowAtPlusOne; }, ErrNotPermitted},
      {"deadline before the lease end but after now",
       [&](Assignment& a) { a.DeadlineAt = at(kNow + 10, 0); }, ok},
  });
}

TEST_F(AssignmentValidateTest, FreeTexts) {
  const std::error_code ok;
  check({
      {"empty TaskTitle and TaskNotes",
       [](Assignment& a) {
         a.TaskTitle.clear();
         a.TaskNotes.clear();
       },
       ok},
      {"TaskTitle of 200 four-byte code points",
       [](Assignment& a) { a.TaskTitle = repeat(kFourByte, 200); }, ok},
      {"TaskTitle of 201 four-byte code points",
       [](Assignment& a) { a.TaskTitle = repeat(kFourByte, 201); }, ErrInvalid},
      {"TaskTitle of 200 code points with combining marks",
       [](Assignment& a) { a.TaskTitle = repeat(kCombining, 100); }, ok},
      {"TaskTitle of 201 code points with combining marks",
       [](Assignment& a) { a.TaskTitle = repeat(kCombining, 100) + "x"; }, ErrInvalid},
      {"TaskTitle with a surrogate", [](Assignment& a) { a.TaskTitle = "ab\xED\xA0\x80"; },
       ErrInvalid},
      {"TaskTitle of one stray byte", [](Assignment& a) { a.TaskTitle = "\x80"; }, ErrInvalid},
      {"TaskNotes of 4000 three-byte code points",
       [](Assignment& a) { a.TaskNotes = repeat(kThreeByte, 4000); }, ok},
      {"TaskNotes of 4001 code points", [](Assignment& a) { a.TaskNotes = std::string(4001, 'n'); },
       ErrInvalid},
      {"TaskNotes with an overlong form", [](Assignment& a) { a.TaskNotes = "\xC0\xAF"; },
       ErrInvalid},
      {"Instructions empty", [](Assignment& a) { a.Instructions.clear(); }, ErrInvalid},
      {"Instructions of 4000 two-byte code points",
       [](Assignment& a) { a.Instructions = repeat(kTwoByte, 4000); }, ok},
      {"Instructions of 4001 code points",
       [](Assignment& a) { a.Instructions = std::string(4001, 'i'); }, ErrInvalid},
      {"Instructions truncated",
       [](Assignment& a) { a.Instructions = "go " + kFourByte.substr(0, 3); }, ErrInvalid},
      {"DefinitionOfDone empty", [](Assignment& a) { a.DefinitionOfDone.clear(); }, ErrInvalid},
      {"DefinitionOfDone of 2000 four-byte code points",
       [](Assignment& a) { a.DefinitionOfDone = repeat(kFourByte, 2000); }, ok},
      {"DefinitionOfDone of 2001 code points",
       [](Assignment& a) { a.DefinitionOfDone = std::string(2001, 'd'); }, ErrInvalid},
      {"DefinitionOfDone above U+10FFFF",
       [](Assignment& a) { a.DefinitionOfDone = "\xF4\x90\x80\x80"; }, ErrInvalid},
  });
}

TEST_F(AssignmentValidateTest, FirstBrokenRuleDecidesTheFailure) {
  const Time expired = at(kNow - 1, 0);
  check({
      {"another account with an expired lease",
       [&](Assignment& a) {
         a.AccountID = "other";
         a.LeaseExpiresAt = expired;
       },
       ErrInvalid},
      {"empty LeaseID with an expired lease",
       [&](Assignment& a) {
         a.LeaseID.clear();
         a.LeaseExpiresAt = expired;
       },
       ErrInvalid},
      {"Generation 0 with a passed deadline",
       [&](Assignment& a) {
         a.Generation = 0;
         a.DeadlineAt = expired;
       },
       ErrInvalid},
      {"expired lease with empty Instructions",
       [&](Assignment& a) {
         a.LeaseExpiresAt = expired;
         a.Instructions.clear();
       },
       ErrNotPermitted},
      {"passed deadline with a TaskTitle that is not UTF-8",
       [&](Assignment& a) {
         a.DeadlineAt = expired;
         a.TaskTitle = "\xFF";
       },
       ErrNotPermitted},
  });
}

// ---------------------------------------------------------------------------
// Output

TEST(OutputValidateTest, KindAndText) {
  const std::error_code ok;
  struct Case {
    const char* name;
    Output output;
    std::error_code expected;
  };
  const Case cases[] = {
      {"PROGRESS", {"PROGRESS", "working"}, ok},
      {"QUESTION", {"QUESTION", "which one?"}, ok},
      {"RESULT", {"RESULT", "done"}, ok},
      {"kind in other case", {"Progress", "working"}, ErrInvalid},
      {"kind in lower case", {"result", "done"}, ErrInvalid},
      {"kind with trailing space", {"PROGRESS ", "working"}, ErrInvalid},
      {"kind with leading space", {" RESULT", "done"}, ErrInvalid},
      {"kind with line feed", {"RESULT\n", "done"}, ErrInvalid},
      {"kind with trailing byte 0", {std::string("RESULT\0", 7), "done"}, ErrInvalid},
      {"kind of another event", {"ACKNOWLEDGED", "ok"}, ErrInvalid},
      {"kind empty", {"", "text"}, ErrInvalid},
      {"text empty", {"RESULT", ""}, ErrInvalid},
      {"text not UTF-8", {"RESULT", "caf\xE9"}, ErrInvalid},
      {"text with a surrogate", {"PROGRESS", "\xED\xBF\xBF"}, ErrInvalid},
      {"text of 12000 code points", {"RESULT", std::string(12000, 't')}, ok},
      {"text of 12001 code points", {"RESULT", std::string(12001, 't')}, ErrInvalid},
      {"text of 12000 three-byte code points", {"QUESTION", repeat(kThreeByte, 12000)}, ok},
      {"text of 12001 four-byte code points", {"QUESTION", repeat(kFourByte, 12001)}, ErrInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.output.Validate(), c.expected);
  }
}

}  // namespace
}  // namespace connector
