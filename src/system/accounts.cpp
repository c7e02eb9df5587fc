#include "system/accounts.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>

#include "system/file_io.hpp"
#include "system/text.hpp"

namespace connector {
namespace {

constexpr char kPasswdFile[] = "/etc/passwd";
constexpr char kGroupFile[] = "/etc/group";

// Far above any real account file; a larger one is not read.
constexpr std::int64_t kAccountFileLimit = std::int64_t{1} << 26;

// The fields of one line of an account file, split at ":".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t colon = line.find(':');
    out.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    line.remove_prefix(colon + 1);
  }
}

// An id as the C library reads it from an account file: strtoul's number in
// base 10, after any blanks and a "+" ("+1004" and " 1004" are 1004), which
// must fill the whole field. A value that strtoul makes of a "-", or one
// past the id's range, names no account.
template <class Id>
std::optional<Id> number(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  Id value{};
  const char* const end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data() + at, end, value);
  if (at == text.size() || stop != end || ec != std::errc() || (negative && value != 0)) {
    return std::nullopt;
  }
  return value;
}

// Calls `entry` with the fields of every account line of `text`. Blank lines
// and comments are skipped, as the C library's own reader skips them; a
// line beginning with "+" or "-" pulls in or hides accounts of another source.
// Returns false when such a line was found.
bool eachEntry(std::string_view text,
               const std::function<void(const std::vector<std::string_view>&)>& entry) {
  bool complete = true;
  while (!text.empty()) {
    std::string_view line = takePiece(text, "\n");
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '+' || line.front() == '-') {
      complete = false;
      continue;
    }
    entry(fields(line));
  }
  return complete;
}

struct Account {
  std::string_view name;
  uid_t uid;
  gid_t gid;
};

// The accounts of a passwd file's text; lines that name no account (too few
// fields, ids that are not numbers) are left out, as the C library leaves
// them out. The names of those left out that still read as of group
// `unreadFor` (its id in the fourth field) go to `unread`, when given.
std::vector<Account> accounts(std::string_view passwd, bool& complete, gid_t unreadFor = 0,
                              std::vector<std::string_view>* unread = nullptr) {
  std::vector<Account> out;
  complete = eachEntry(passwd, [&](const std::vector<std::string_view>& f) {
    const auto uid = f.size() >= 4 ? number<uid_t>(f[2]) : std::nullopt;
    const auto gid = f.size() >= 4 ? number<gid_t>(f[3]) : std::nullopt;
    if (uid && gid && !f[0].empty()) {
      out.push_back({f[0], *uid, *gid});
    } else if (unread != nullptr && gid == unreadFor) {
      unread->push_back(f[0]);
    }
  });
  return out;
}

std::optional<std::string> readAccountFile(const char* path) {
  auto text = ReadBounded(path, kAccountFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

GroupMembers groupMembers(gid_t gid, uid_t uid, std::string_view passwd, std::string_view group) {
  GroupMembers members;
  bool passwdComplete = true;
  std::vector<std::string_view> unread;
  const std::vector<Account> known = accounts(passwd, passwdComplete, gid, &unread);
  const auto addOther = [&](std::string_view name) {
    const std::string text(name.empty() ? "?" : name);
    if (std::find(members.others.begin(), members.others.end(), text) == members.others.end()) {
      members.others.push_back(text);
    }
  };
  // A line of this group that names no account the C library can read: who
  // it was meant for cannot be shown to be the user, so it shares the group.
  for (const std::string_view name : unread) addOther(name);
  for (const Account& a : known) {
    if (a.gid != gid) continue;
    if (a.uid == uid) {
      members.user = true;
    } else {
      addOther(a.name);
    }
  }
  bool listed = false;
  const bool groupComplete = eachEntry(group, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 3 || number<gid_t>(f[2]) != gid) return;
    listed = true;
    if (f.size() < 4) return;
    std::string_view list = f[3];
    while (!list.empty()) {
      const std::string_view name = takePiece(list, ",");
      if (name.empty()) continue;
      // A name that stands for the user and for another id as well counts as
      // another member: which of them a login gets is not for this to judge.
      bool found = false, other = false;
      for (const Account& a : known) {
        if (a.name != name) continue;
        found = true;
        other = other || a.uid != uid;
      }
      if (found && !other) {
        members.user = true;
      } else {
        addOther(name);
      }
    }
  });
  members.known = listed && passwdComplete && groupComplete;
  std::sort(members.others.begin(), members.others.end());
  return members;
}

GroupMembers groupMembers(gid_t gid, uid_t uid) {
  const auto passwd = readAccountFile(kPasswdFile);
  const auto group = readAccountFile(kGroupFile);
  if (!passwd || !group) return {};
  return groupMembers(gid, uid, *passwd, *group);
}

std::optional<std::string> userName(uid_t uid) {
  const auto passwd = readAccountFile(kPasswdFile);
  if (!passwd) return std::nullopt;
  bool complete = true;
  for (const Account& a : accounts(*passwd, complete)) {
    if (a.uid == uid) return std::string(a.name);
  }
  return std::nullopt;
}

std::optional<std::string> groupName(gid_t gid) {
  const auto group = readAccountFile(kGroupFile);
  if (!group) return std::nullopt;
  std::optional<std::string> name;
  eachEntry(*group, [&](const std::vector<std::string_view>& f) {
    if (!name && f.size() >= 3 && !f[0].empty() && number<gid_t>(f[2]) == gid) {
      name = std::string(f[0]);
    }
  });
  return name;
}

}  // namespace connector
