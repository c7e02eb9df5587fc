#include "check/explain.hpp"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "check/report.hpp"
#include "records/protocol.hpp"
#include "system/accounts.hpp"
#include "system/text.hpp"
#include "system/utf8.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

// The longest path shown whole: longer ones are cut, as other values are
// beyond inQuotes()'s default.
constexpr std::size_t kPathQuoteLimit = 200;

// What a byte order mark looks like in UTF-8.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The form of a text saved in UTF-16, which JSON text must not be: with its
// byte order mark (FF FE or FE FF), or an ASCII start with a byte 0 after or
// before every character. Nothing for any other text.
std::optional<std::string> utf16Form(std::string_view text) {
  if (text.starts_with("\xFF\xFE")) return "UTF-16 (little-endian, its byte order mark FF FE)";
  if (text.starts_with("\xFE\xFF")) return "UTF-16 (big-endian, its byte order mark FE FF)";
  const std::size_t pairs = std::min<std::size_t>(text.size(), 64) / 2;
  if (pairs == 0) return std::nullopt;
  bool little = true, big = true;
  for (std::size_t i = 0; i < pairs; ++i) {
    const char first = text[2 * i], second = text[2 * i + 1];
    little = little && first != '\0' && second == '\0';
    big = big && first == '\0' && second != '\0';
  }
  if (little) return "UTF-16 (little-endian: a byte 0 after every character)";
  if (big) return "UTF-16 (big-endian: a byte 0 before every character)";
  return std::nullopt;
}

using connector::Rule;
using connector::Violation;

// A member's name, as the text read spelt it.
std::string member(const Violation& v) { return inQuotes(v.member, 200); }

void appendEscaped(std::string& out, std::string_view text, char quote, std::size_t limit,
                   bool json);

// A value's JSON text for one line of a report: cut to about 60 characters.
// JSON text escapes only C0 controls; the rest a terminal acts on is escaped
// here.
std::string cut(const std::string& json) {
  std::string out;
  appendEscaped(out, json, 0, 60, true);
  return out;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The edit distance of two short names, to suggest the member that a
// misspelt one was meant to be.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t change = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known member closest to `name`, if one is close enough to be a slip.
std::optional<std::string> closest(std::string_view name, std::string_view known) {
  std::optional<std::string> best;
  std::size_t bestDistance = std::max<std::size_t>(2, name.size() / 3) + 1;
  while (!known.empty()) {
    const std::string_view key = connector::takePiece(known, ", ");
    // Letter case ignored. A name cut short or run on ("timeout" for
    // "timeoutSeconds") is a slip too.
    const std::string a = lowerCase(name), b = lowerCase(key);
    const std::size_t d = a.starts_with(b) || b.starts_with(a) ? 1 : distance(a, b);
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string(key);
    }
  }
  return best;
}

// What an output kind that is not one of the three words was probably meant to be.
std::string kindHint(std::string_view kind) {
  const std::string_view trimmed = trimBlanks(kind);
  for (const std::string_view word :
       {protocol::kProgress, protocol::kQuestion, protocol::kResult}) {
    if (lowerCase(trimmed) != lowerCase(word)) continue;
    if (trimmed.size() != kind.size()) return " (remove the blanks around it)";
    return std::string(" (letter case counts: write ").append(word) + ")";
  }
  return "";
}

// Whether escaped() shows `text` otherwise than it is.
bool needsEscape(std::string_view text) { return escaped(text) != text; }

// `path` as one word of a shell command: as it is when nothing in it needs
// quoting, else in single quotes.
std::string shellWord(std::string_view path) {
  if (!path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789/._-+,:@%") == std::string_view::npos) {
    return std::string(path);
  }
  if (needsEscape(path)) {
    // Bytes a terminal would act on are never shown raw, not even for a
    // command to copy: the shell's $'...' quoting spells them out.
    std::string word = "$'";
    for (const char c : path) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7f && c != '\'' && c != '\\') {
        word += c;
      } else {
        word.append("\\x").append(connector::lowerHex(std::span(&b, 1)));
      }
    }
    return word + "'";
  }
  std::string word = "'";
  for (const char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// A user by the name /etc/passwd gives the id ("alice"), else by number
// ("user 1234"). The account files are text from outside too: escaped.
std::string userText(uid_t uid) {
  const auto name = connector::userName(uid);
  return name ? escaped(*name) : std::to_string(uid);
}

// A group by the name /etc/group gives the id ("team"), else by number
// ("group 1234").
std::string groupText(gid_t gid) {
  const auto name = connector::groupName(gid);
  return name ? escaped(*name) : std::to_string(gid);
}

// Who may write into a directory through its group `gid`, when that is not
// the user's alone.
std::string groupWriters(gid_t gid) {
  const connector::GroupMembers members = connector::groupMembers(gid, ::getuid());
  std::string text = "group " + groupText(gid) + " may write into it, and ";
  if (!members.known) return text + "the account files do not show it to be yours alone";
  if (members.others.empty()) return text + "you do not belong to it";
  return text + escapedList(members.others) +
         (members.others.size() == 1 ? " belongs" : " belong") + " to it" +
         (members.user ? " besides you" : "");
}

constexpr char kRefused[] = "; the connector refuses it; ";
constexpr char kOwnDirectory[] = "use a directory of your own";
constexpr char kWhere[] = ", under your home or made by mktemp -d";

// The rest of describeDirectory's sentence, after `text`, for a directory or
// link of another owner.
std::string otherOwnerText(std::string text, const struct stat& st, bool onTheWay) {
  text += " belongs to user " + userText(st.st_uid) + ", not to you (" + userText(::getuid()) + ")";
  if (!onTheWay) return text + ": the connector refuses it; " + kOwnDirectory + kWhere;
  return text + " or root: that user can " +
         (S_ISLNK(st.st_mode) ? "point it elsewhere" : "rename what it holds") +
         " at any time, and so move the state away, so that a finished job runs again" + kRefused +
         kOwnDirectory + kWhere;
}

// The rest of describeDirectory's sentence, after `text`, for a directory that
// others may write into, with how to mend it.
std::string writersText(std::string text, const connector::PathFault& fault, bool onTheWay) {
  using connector::DirectoryFault;
  const struct stat& st = fault.status;
  text += ": ";
  switch (fault.fault) {
    case DirectoryFault::WritableByOthers:
      text += "every user may write into it";
      if (onTheWay) text += ", and no sticky bit keeps them from renaming what it holds";
      break;
    case DirectoryFault::WritableByGroup:
      text += groupWriters(st.st_gid);
      break;
    default:
      text += "an access control list may let other users write into it (getfacl " +
              shellWord(fault.path) + " shows it)";
      break;
  }
  text += std::string(": they could rename ") +
          (onTheWay ? "the state directory away" : "what the connector keeps there") +
          ", so that a finished job runs again" + kRefused;
  // Only the owner can change the mode; another's directory is left to its owner.
  if (st.st_uid != ::getuid()) return text + kOwnDirectory + kWhere;
  const char* mend =
      fault.fault == DirectoryFault::WritableThroughAcl ? "setfacl -b " : "chmod go-w ";
  return text + mend + shellWord(fault.path) + ", or " + kOwnDirectory;
}

}  // namespace

std::string describeDirectory(const connector::PathFault& fault, DirectoryPlace place) {
  using connector::DirectoryFault;
  const struct stat& st = fault.status;
  const bool onTheWay = place == DirectoryPlace::OnTheWay;
  std::string text = place == DirectoryPlace::StateDirectory ? "the state directory " : "";
  text += quotedPath(fault.path);
  if (onTheWay) text += " on the way to the state directory";
  switch (fault.fault) {
    case DirectoryFault::None:
      return text + " is taken";
    case DirectoryFault::NotDirectory:
      return text + " is not a directory";
    case DirectoryFault::SymbolicLink:
      return text +
             " is a symbolic link: the connector refuses it, since whoever changes the link "
             "could move the state elsewhere; remove the link";
    case DirectoryFault::OtherOwner:
    case DirectoryFault::WritableByOthers:
    case DirectoryFault::WritableByGroup:
    case DirectoryFault::WritableThroughAcl:
      break;
  }
  text += S_ISLNK(st.st_mode) ? ", a symbolic link (owner " + userText(st.st_uid) + ")"
                              : " (owner " + userText(st.st_uid) + ", group " +
                                    groupText(st.st_gid) + ", mode " + octal(st.st_mode) + ")";
  if (fault.fault == DirectoryFault::OtherOwner) return otherOwnerText(text, st, onTheWay);
  return writersText(text, fault, onTheWay);
}

std::optional<std::string> fileModeProblem(const std::string& path, const struct stat& st,
                                           FileUse use) {
  const bool write = use == FileUse::ReadWrite;
  if (::access(path.c_str(), write ? R_OK | W_OK : R_OK) == 0 || errno != EACCES) {
    return std::nullopt;
  }
  std::string text = quotedPath(path) + " (owner " + userText(st.st_uid) + ", mode " +
                     octal(st.st_mode) + ") does not let you " +
                     (write ? "read and write it" : "read it") +
                     ", as the connector must: local-test fails at once (Permission denied); ";
  if (st.st_uid == ::getuid()) return text + "chmod 600 " + shellWord(path) + " mends it";
  return text + "it belongs to user " + userText(st.st_uid) +
         ": its owner or root can give it back to you (chown " + userText(::getuid()) + " " +
         shellWord(path) + ")";
}

namespace {

// Whether code point `c`, written in two or three bytes, would act on a
// terminal or reorder what is shown around it: the C1 controls (U+009B alone
// starts an escape sequence on many terminals) and the bidirectional
// controls, which can make a line read as something it does not hold.
bool actsOnTerminal(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code point of the valid sequence of `length` bytes at `p`.
char32_t codePoint(const unsigned char* p, std::size_t length) {
  if (length == 2) return static_cast<char32_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
  if (length == 3) {
    return static_cast<char32_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
  }
  return static_cast<char32_t>((p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                               (p[3] & 0x3F));
}

// The one place where a text from outside (an agent's output, a record, a
// file name, a path) is made safe to show: every byte that a terminal could
// act on, or that is not UTF-8, becomes a visible escape, and a backslash
// itself is doubled, so that no escape can be forged. `quote` is escaped too
// when it is not 0. At most `limit` characters are shown, then "...". JSON
// text (`json`) keeps its own backslashes: they begin its escapes.
void appendEscaped(std::string& out, std::string_view text, char quote, std::size_t limit,
                   bool json = false) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t shown = 0;
  char escape[16];
  for (std::size_t i = 0; i < text.size(); ++shown) {
    if (shown >= limit) {
      out += "...";
      return;
    }
    const unsigned char c = bytes[i];
    const std::size_t length = connector::utf8::sequenceLength(bytes + i, text.size() - i);
    if (length == 0) {
      // Not UTF-8: each byte by its value, as it stands in the file.
      out.append("\\x").append(connector::lowerHex(std::span(&c, 1)));
      ++i;
      continue;
    }
    if (length > 1) {
      const char32_t point = codePoint(bytes + i, length);
      // A byte order mark is invisible on a terminal, yet it breaks JSON text.
      if (point == 0xFEFF || actsOnTerminal(point)) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
        out += escape;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    ++i;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if ((c == '\\' && !json) || (quote != 0 && c == static_cast<unsigned char>(quote))) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x").append(connector::lowerHex(std::span(&c, 1)));
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string inQuotes(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  appendEscaped(out, text, '"', limit);
  return out + "\"";
}

std::string escaped(std::string_view text) {
  std::string out;
  appendEscaped(out, text, 0, std::string_view::npos);
  return out;
}

std::string escapedList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + escaped(name);
  return list;
}

std::string inQuotesWhole(std::string_view text) {
  std::string out = inQuotes(text, text.size());
  // As long as inQuotes' own default cut: what a line of a report shows at ease.
  if (text.size() > 60) out += " (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string quotedPath(std::string_view path) { return inQuotes(path, kPathQuoteLimit); }

std::string signalName(int sig) {
  const char* abbreviation = ::sigabbrev_np(sig);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(sig);
}

std::string duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const bool negative = d.count() < 0;
  if (negative) d = -d;
  char text[64];
  const auto s = duration_cast<seconds>(d).count();
  if (d < seconds(1)) {
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(d.count()) / 1e6);
  } else if (s < 60 && d == seconds(s)) {
    // A setting in whole seconds, such as a grace period, reads as it is meant.
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(s));
  } else if (s < 60) {
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(d.count()) / 1e9);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else if (s < 2 * 86400) {
    std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  } else {
    std::snprintf(text, sizeof text, "%lld days", static_cast<long long>(s / 86400));
  }
  return connector::joined(negative ? "-" : "", text);
}

std::string between(const connector::Time& earlier, const connector::Time& later) {
  const std::int64_t ns = (later.seconds - earlier.seconds) * 1'000'000'000 +
                          (static_cast<std::int64_t>(later.nanos) - earlier.nanos);
  return duration(std::chrono::nanoseconds(ns));
}

namespace {

// What keeps a JSON text from being read as the object it must hold.
std::optional<std::string> describeReadingRule(const Violation& v) {
  switch (v.rule) {
    case Rule::None:
      return "no rule broken";
    case Rule::Syntax:
      return "not valid JSON at " + v.found + (v.member.empty() ? "" : " (in " + member(v) + ")") +
             ": expected " + v.wanted;
    case Rule::NotAnObject:
      return "the text holds " + v.found + ", not a JSON object in braces";
    case Rule::TrailingText:
      return "something follows the JSON object, at " + v.found;
    case Rule::UnknownMember: {
      std::string text = "unknown member " + member(v);
      const std::size_t dot = v.member.rfind('.');
      const std::string last = dot == std::string::npos ? v.member : v.member.substr(dot + 1);
      if (auto guess = closest(last, v.wanted)) text += " (did you mean \"" + *guess + "\"?)";
      return text + "; the members are " + v.wanted;
    }
    case Rule::WrongType:
      return member(v) + " holds " + v.found + "; it must be " + v.wanted;
    case Rule::NotAnInteger:
      return member(v) + " is " + v.found + "; it must be " + v.wanted;
    case Rule::NotATime:
      return member(v) + " is " + inQuotes(v.found) + ", which is not " + v.wanted;
    default:
      return std::nullopt;
  }
}

// A member's value, a path's included, against its rule.
std::optional<std::string> describeValueRule(const Violation& v) {
  switch (v.rule) {
    case Rule::Empty:
      return member(v) + " is empty or left out; it must not be";
    case Rule::NotAbsolute:
      return member(v) + " is " + inQuotes(v.found) + ", a relative path; it must begin with \"/\"";
    case Rule::OutOfRange:
      return member(v) + " is " + v.found + "; it must be " + v.wanted +
             (v.found == "0" ? " (a member left out counts as 0)" : "");
    case Rule::TooMany:
      return member(v) + " holds " + v.found + " elements; at most " + v.wanted + " are allowed";
    case Rule::TooLong:
      return member(v) + " is " + v.found + " bytes long; at most " + v.wanted + " are allowed";
    case Rule::ByteZero:
      return member(v) + " holds a byte 0";
    case Rule::NoSuchFile:
      return member(v) + " " + inQuotes(v.wanted, 200) + " cannot be found: " + v.found;
    case Rule::NotRegularFile:
      if (v.member.empty()) return "it is " + v.found + ", not a regular file";
      return member(v) + " " + inQuotes(v.wanted, 200) + " is " + v.found + ", not a regular file";
    case Rule::NotDirectory:
      return member(v) + " " + inQuotes(v.wanted, 200) + " is " + v.found + ", not a directory";
    case Rule::Differs:
      return v.member + " differs: config " + inQuotes(v.wanted) + ", job " + inQuotes(v.found);
    default:
      return std::nullopt;
  }
}

// A time, a text's characters or an output's kind against its rule.
std::optional<std::string> describeTextRule(const Violation& v) {
  switch (v.rule) {
    case Rule::Ended: {
      const auto at = connector::parseRfc3339(v.found);
      const auto now = connector::parseRfc3339(v.wanted);
      if (at && now) return v.member + " ended " + between(*at, *now) + " ago (" + v.found + ")";
      return v.member + " has ended (" + v.found + ")";
    }
    case Rule::NotUtf8:
      return member(v) + " is not valid UTF-8 (from byte " + v.found + " on)";
    case Rule::TooManyCodePoints:
      return member(v) + " holds " + v.found + " characters; at most " + v.wanted + " are allowed";
    case Rule::UnknownKind:
      return "\"kind\" is " + inQuotes(v.found) +
             "; it must be exactly PROGRESS, QUESTION or RESULT" + kindHint(v.found);
    default:
      return std::nullopt;
  }
}

// What an agent's run handed over, against what a run may hand over.
std::optional<std::string> describeRunRule(const Violation& v) {
  switch (v.rule) {
    case Rule::TooManyOutputs:
      return "output number " + v.found + ": a run may hand over at most " + v.wanted + " outputs";
    case Rule::AfterFinalOutput:
      return "a " + v.found + " after the RESULT or QUESTION: nothing may follow the final output";
    case Rule::LineTooLong:
      return "a line that does not fit in " + v.wanted + " bytes with its line end";
    case Rule::OutputTooLarge:
      return "the output reached " + v.wanted + " bytes; it must stay below that";
    case Rule::OutputHeldOpen: {
      // The exit's grace runs out first when the process left behind holds
      // standard input or error too; only then does the output's begin.
      const std::string grace = duration(protocol::kGracePeriod);
      return "standard output was still open after the agent exited: a process it started holds "
             "it (close it, or end that process, before the agent exits); the connector waits up "
             "to " +
             grace + " after the exit for the agent's standard input and error, then " + grace +
             " more for its standard output, so such a run ends between " + grace + " and " +
             duration(2 * protocol::kGracePeriod) + " after the exit";
    }
    case Rule::NoRoomToClose:
      return "no room left in the job's record: with this output it would hold " + v.found +
             " bytes, and at most " + v.wanted + " leave room to close it within its " +
             std::to_string(protocol::kMaxRecordBytes) +
             " (outputs are stored escaped: < > & and control characters take six bytes each)";
    case Rule::ReadFailed:
      return "reading the agent's standard output failed: " + v.found;
    default:
      return std::nullopt;
  }
}

// A stored record, as the journal's Load and a cycle's recovery judge it.
std::optional<std::string> describeStoredRule(const Violation& v) {
  switch (v.rule) {
    case Rule::CannotRead:
      return "it cannot be read: " + v.found;
    case Rule::RecordTooLarge:
      return "the record is " + v.found + " bytes long; a record holds at most " + v.wanted +
             " bytes";
    case Rule::MisplacedRecord:
      return "it is not under its own name: the job generation its assignment names keeps its "
             "record in " +
             v.wanted +
             ", so this file is never found for that job, and is refused for the job whose name "
             "it has";
    case Rule::OtherAssignment:
      // Both values are in their JSON form already, quoted where they are texts.
      return member(v) + " is " + cut(v.found) + " in the record and " + cut(v.wanted) +
             " in the job: the stored job differs in more than its lease (a changed job needs a "
             "new generation)";
    case Rule::OtherJob:
      return member(v) + " is " + inQuotes(v.found) + ", not " + inQuotes(v.wanted) +
             ": an event of another job or generation than the record's";
    case Rule::Misnumbered:
      return member(v) + " is " + v.found +
             "; the events are numbered 1, 2, 3, ... in order, so "
             "it must be " +
             v.wanted;
    case Rule::WrongEventID:
      return member(v) + " is " + inQuotes(v.found) +
             "; the id of its job, generation and sequence is " + inQuotes(v.wanted);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string describe(const Violation& v) {
  for (const auto group : {describeReadingRule, describeValueRule, describeTextRule,
                           describeRunRule, describeStoredRule}) {
    if (auto text = group(v)) return *std::move(text);
  }
  return "a rule is broken";
}

std::string describeReading(const Violation& v, std::string_view text) {
  if (v.rule == Rule::Syntax && text.starts_with(kByteOrderMark)) {
    return "it begins with a UTF-8 byte order mark (the bytes EF BB BF), which JSON text must "
           "not: save it as UTF-8 without a byte order mark (\"UTF-8\", not \"UTF-8 with BOM\")";
  }
  if (const auto form = v.rule == Rule::Syntax ? utf16Form(text) : std::nullopt) {
    return "it is saved in " + *form +
           ", which JSON text must not be: save it as UTF-8 (without a byte order mark)";
  }
  return describe(v);
}

}  // namespace check
