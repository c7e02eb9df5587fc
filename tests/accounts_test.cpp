#include "system/accounts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.hpp"

namespace connector {
namespace {

// A team: alice and bob share "team"; carol's primary group is alice's own;
// root has a second name.
constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1000:1000::/home/alice:/bin/sh\n"
    "bob:x:1001:1001::/home/bob:/bin/sh\n"
    "carol:x:1002:1000::/home/carol:/bin/sh\n"
    "# a comment\n"
    "\n"
    "  toor:x:0:0::/root:/bin/sh\n"
    "broken line\n"
    "dave:x:notanumber:1001::/:/bin/sh\n";

constexpr char kGroup[] =
    "root:x:0:\n"
    "alice:x:1000:\n"
    "bob:x:1001:\n"
    "team:x:2000:alice,bob\n"
    "solo:x:2001:alice\n"
    "empty:x:2002:\n"
    "ghost:x:2003:alice,somebody\n"
    "twice:x:2004:alice\n"
    "twice-again:x:2004:,bob\n"
    "toor-only:x:2005:toor\n";

TEST(AccountsTest, GroupMembersByPrimaryGroupAndByName) {
  const struct Case {
    const char* name;
    gid_t gid;
    uid_t uid;
    bool known, user;
    std::vector<std::string> others;
  } cases[] = {
      {"own group, and an unreadable line of it", 1001, 1001, true, true, {"dave"}},
      {"own group that is another's primary", 1000, 1000, true, true, {"carol"}},
      {"shared by name", 2000, 1000, true, true, {"bob"}},
      {"listed alone", 2001, 1000, true, true, {}},
      {"asked by another", 2001, 1001, true, false, {"alice"}},
      {"without members", 2002, 1000, true, false, {}},
      {"a name no account has", 2003, 1000, true, true, {"somebody"}},
      {"one id on two lines", 2004, 1000, true, true, {"bob"}},
      {"two names of one id", 0, 0, true, true, {}},
      {"by the second name", 2005, 0, true, true, {}},
      {"a line of the group that names no account", 1001, 1000, true, false, {"bob", "dave"}},
      {"not listed", 3000, 1000, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroupMembers got = groupMembers(c.gid, c.uid, kPasswd, kGroup);
    EXPECT_EQ(got.known, c.known);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.others, c.others);
    EXPECT_EQ(isPrivateGroup(got), c.known && c.user && c.others.empty());
  }
}

// A "+" or "-" line pulls in or hides accounts of another source, which
// these files cannot speak for: no group is then shown to be private.
TEST(AccountsTest, FilesThatDeferToAnotherSourceProveNothing) {
  const std::string passwd = std::string(kPasswd) + "+::::::\n";
  const std::string group = std::string(kGroup) + "-team\n";
  EXPECT_TRUE(isPrivateGroup(groupMembers(2001, 1000, kPasswd, kGroup)));
  EXPECT_FALSE(groupMembers(2001, 1000, passwd, kGroup).known);
  EXPECT_FALSE(groupMembers(2001, 1000, kPasswd, group).known);
}

// The ids of an account line, read as the C library reads them: strtoul's
// number, after blanks and a sign, up to the colon. "mallory" shares eve's
// group 1004 by the line below each case; the group is eve's alone only
// when mallory's gid does not read as 1004. Where the test runs as root, the
// C library's own reading is asked too (id, with the lines bound over the
// machine's account files in a mount namespace of the launcher's own).
TEST(AccountsTest, IdsAreReadAsTheCLibraryReadsThem) {
  const struct Case {
    const char* gid;     // mallory's gid field
    const char* uid;     // mallory's uid field
    bool shares;         // mallory shares eve's group 1004
    const char* idSays;  // what "id -g mallory" prints, or "" when it fails
  } cases[] = {
      {"1004", "1005", true, "1004"},
      {"+1004", "1005", true, "1004"},
      {" 1004", "1005", true, "1004"},
      {"\t 1004", "1005", true, "1004"},
      {"01004", "1005", true, "1004"},
      {"1004 ", "1005", false, ""},  // the number must end at the colon
      {"1004x", "1005", false, ""},
      {"", "1005", false, ""},
      {"+", "1005", false, ""},
      {"++1004", "1005", false, ""},
      {"-1", "1005", false, ""},
      {"-1004", "1005", false, ""},
      {"4294967296", "1005", false, ""},
      {"99999999999", "1005", false, ""},
      {"2004", "1005", false, "2004"},
      // A line of the group whose user id cannot be read shares it all the
      // same: whom it was meant for cannot be shown to be eve.
      {"1004", "x1005", true, ""},
      {"1004", "", true, ""},
      {"+1004", " +1005", true, "1004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("gid \"") + c.gid + "\", uid \"" + c.uid + "\"");
    const std::string passwd = std::string("root:x:0:0::/root:/bin/sh\n") +
                               "eve:x:1004:1004::/home/eve:/bin/sh\n" + "mallory:x:" + c.uid + ":" +
                               c.gid + "::/home/mallory:/bin/sh\n";
    const std::string group = "root:x:0:\neve:x:1004:\n";
    const GroupMembers got = groupMembers(1004, 1004, passwd, group);
    EXPECT_TRUE(got.known);
    EXPECT_TRUE(got.user);
    EXPECT_EQ(got.others,
              c.shares ? std::vector<std::string>{"mallory"} : std::vector<std::string>{});
    EXPECT_EQ(isPrivateGroup(got), !c.shares);

    if (::geteuid() != 0) continue;
    const testutil::TempDir dir;
    std::ofstream(dir.path("passwd")) << passwd;
    std::ofstream(dir.path("group")) << group;
    const testutil::Outcome id = testutil::runProgram(
        {testutil::testSetting("CONNECTOR_TEST_LAUNCHER"), "--bind",
         dir.path("passwd") + "=/etc/passwd", "--bind", dir.path("group") + "=/etc/group", "--",
         "/usr/bin/id", "-g", "mallory"});
    if (id.status == 4) continue;  // no mount namespace here: the table alone
    EXPECT_EQ(id.status == 0 ? id.out : "", c.idSays[0] == '\0' ? "" : std::string(c.idSays) + "\n")
        << id.err;
  }
}

// The group file's ids are read the same way: " +1004" is eve's group.
TEST(AccountsTest, GroupLinesIdsAreReadAsTheCLibraryReadsThem) {
  const char passwd[] = "eve:x:1004:1004::/home/eve:/bin/sh\nbob:x:1001:1001::/:/bin/sh\n";
  EXPECT_EQ(groupMembers(1004, 1004, passwd, "eve:x: +1004:bob\n").others,
            std::vector<std::string>{"bob"});
  EXPECT_FALSE(groupMembers(1004, 1004, passwd, "eve:x:1004x:bob\n").known);
}

}  // namespace
}  // namespace connector
