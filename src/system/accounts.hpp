#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The local accounts, as the files /etc/passwd and /etc/group list them. The
// files are read directly, not through the C library's name service: the
// executables are linked statically, and a static program that asks the name
// service loads the shared libraries of the C library it was built with at
// run time, which an upgrade of the system replaces. Accounts that only a
// directory service knows (LDAP, SSSD, systemd's dynamic users) are not seen:
// a question about them gets the cautious answer.
namespace connector {

// Who belongs to a group, by the account files: through an account's primary
// group id or by name in the group's member list.
struct GroupMembers {
  // The group is listed in /etc/group, both files could be read, and neither
  // defers to another source (a line beginning with "+" or "-"): only then do
  // the other two fields tell everything.
  bool known = false;
  bool user = false;                // the user asked about belongs to it
  std::vector<std::string> others;  // the names of the other accounts that belong to it, sorted
};

// The members of group `gid` besides user `uid`, from the texts of the
// account files. A name in the member list that names no account counts as
// another member: some other source may know it.
GroupMembers groupMembers(gid_t gid, uid_t uid, std::string_view passwd, std::string_view group);

// groupMembers from /etc/passwd and /etc/group, read afresh.
GroupMembers groupMembers(gid_t gid, uid_t uid);

// Whether the group is the user's alone: known, the user belongs to it, and
// no other account does. A group that the files do not list cannot be shown
// to be private, so it is not.
inline bool isPrivateGroup(const GroupMembers& members) {
  return members.known && members.user && members.others.empty();
}

// The name of the first account with user id `uid` in /etc/passwd, if any.
std::optional<std::string> userName(uid_t uid);

// The name of the first group with id `gid` in /etc/group, if any.
std::optional<std::string> groupName(gid_t gid);

}  // namespace connector
