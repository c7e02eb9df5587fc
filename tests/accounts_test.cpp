#include "system/accounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"own group", 1001, 1001, true, true, {}},
      {"own group that is another's primary", 1000, 1000, true, true, {"carol"}},
      {"shared by name", 2000, 1000, true, true, {"bob"}},
      {"listed alone", 2001, 1000, true, true, {}},
      {"asked by another", 2001, 1001, true, false, {"alice"}},
      {"without members", 2002, 1000, true, false, {}},
      {"a name no account has", 2003, 1000, true, true, {"somebody"}},
      {"one id on two lines", 2004, 1000, true, true, {"bob"}},
      {"two names of one id", 0, 0, true, true, {}},
      {"by the second name", 2005, 0, true, true, {}},
      {"a line that names no account", 1001, 1000, true, false, {"bob"}},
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
  EXPECT_TRUE(isPrivateGroup(groupMembers(1001, 1001, kPasswd, kGroup)));
  EXPECT_FALSE(groupMembers(1001, 1001, passwd, kGroup).known);
  EXPECT_FALSE(groupMembers(1001, 1001, kPasswd, group).known);
}

}  // namespace
}  // namespace connector
