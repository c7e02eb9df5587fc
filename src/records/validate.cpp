#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "records/protocol.hpp"
#include "records/records.hpp"
#include "system/error.hpp"
#include "system/path.hpp"
#include "system/time.hpp"
#include "system/utf8.hpp"

namespace connector {
namespace {

using namespace protocol;

// Everything below builds its text only once a rule has broken, so that a
// record that passes costs no more than the bare tests.

// `why`, a rule broken with ErrInvalid.
Violation invalid(Violation why) {
  why.failure = ErrInvalid;
  return why;
}

// The byte offset of the first byte that is not part of a valid sequence.
std::size_t firstInvalidByte(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8::sequenceLength(p + i, text.size() - i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

// Whether a text may be empty.
enum class Emptiness { Allowed, Refused };

// Counting code points only means something once the bytes are known to be
// valid UTF-8, so that test always comes first; a text of no more bytes than
// the limit cannot hold more code points, so only a longer one is counted.
// Emptiness::Refused adds the rule that the text is not empty, judged after
// the other two.
Violation checkText(std::string_view text, std::size_t maxCodePoints, const char* member,
                    Emptiness empty) {
  if (!utf8::isValid(text)) {
    return invalid(
        {.rule = Rule::NotUtf8, .member = member, .found = std::to_string(firstInvalidByte(text))});
  }
  if (text.size() > maxCodePoints) {
    const std::size_t count = utf8::countCodePoints(text);
    if (count > maxCodePoints) {
      return invalid({.rule = Rule::TooManyCodePoints,
                      .member = member,
                      .found = std::to_string(count),
                      .wanted = std::to_string(maxCodePoints)});
    }
  }
  if (empty == Emptiness::Refused && text.empty())
    return invalid({.rule = Rule::Empty, .member = member});
  return {};
}

Violation checkIdentifier(std::string_view id, const char* member) {
  if (id.empty()) return invalid({.rule = Rule::Empty, .member = member});
  if (id.size() > kMaxIdentifierBytes) {
    return invalid({.rule = Rule::TooLong,
                    .member = member,
                    .found = std::to_string(id.size()),
                    .wanted = std::to_string(kMaxIdentifierBytes)});
  }
  return {};
}

const char* fileTypeName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFIFO:
      return "a pipe";
    case S_IFSOCK:
      return "a socket";
  }
  return "a file of another kind";
}

// stat(), not lstat(): a symbolic link is judged by what it points to, and a
// dangling one fails the query. Permissions are deliberately not examined.
// A path with a byte 0 names no file: passed on as a C string it would be cut
// short there and the query would judge, and the agent run, another path.
Violation checkFileType(const std::string& path, mode_t type, const char* member) {
  if (path.find('\0') != std::string::npos) {
    return invalid({.rule = Rule::ByteZero, .member = member});
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return invalid({.rule = Rule::NoSuchFile,
                    .member = member,
                    .found = lastError().message(),
                    .wanted = path});
  }
  if ((st.st_mode & S_IFMT) == type) return {};
  return invalid({.rule = type == S_IFREG ? Rule::NotRegularFile : Rule::NotDirectory,
                  .member = member,
                  .found = fileTypeName(st.st_mode),
                  .wanted = path});
}

Violation checkIdentity(const std::string& mine, const std::string& theirs, const char* member) {
  if (mine == theirs) return {};
  return invalid({.rule = Rule::Differs, .member = member, .found = mine, .wanted = theirs});
}

}  // namespace

Violation Config::Check() const {
  if (AccountID.empty()) return invalid({.rule = Rule::Empty, .member = "accountId"});
  if (DeviceID.empty()) return invalid({.rule = Rule::Empty, .member = "deviceId"});
  if (AgentID.empty()) return invalid({.rule = Rule::Empty, .member = "agentId"});
  if (Executable.empty()) return invalid({.rule = Rule::Empty, .member = "executable"});
  if (!isAbsolutePath(Executable)) {
    return invalid({.rule = Rule::NotAbsolute, .member = "executable", .found = Executable});
  }
  if (Workspace.empty()) return invalid({.rule = Rule::Empty, .member = "workspace"});
  if (!isAbsolutePath(Workspace)) {
    return invalid({.rule = Rule::NotAbsolute, .member = "workspace", .found = Workspace});
  }
  if (TimeoutSeconds < kMinTimeoutSeconds || TimeoutSeconds > kMaxTimeoutSeconds) {
    return invalid({.rule = Rule::OutOfRange,
                    .member = "timeoutSeconds",
                    .found = std::to_string(TimeoutSeconds),
                    .wanted = std::to_string(kMinTimeoutSeconds) + " to " +
                              std::to_string(kMaxTimeoutSeconds)});
  }
  if (Arguments.size() > kMaxArguments) {
    return invalid({.rule = Rule::TooMany,
                    .member = "arguments",
                    .found = std::to_string(Arguments.size()),
                    .wanted = std::to_string(kMaxArguments)});
  }
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    const std::string& argument = Arguments[i];
    const std::string member = "arguments[" + std::to_string(i) + "]";
    if (argument.size() > kMaxArgumentBytes) {
      return invalid({.rule = Rule::TooLong,
                      .member = member,
                      .found = std::to_string(argument.size()),
                      .wanted = std::to_string(kMaxArgumentBytes)});
    }
    // A byte 0 would silently cut the argument short in the child's argv.
    if (argument.find('\0') != std::string::npos) {
      return invalid({.rule = Rule::ByteZero, .member = member});
    }
  }
  // The file system is consulted only after every textual rule holds, so a
  // malformed configuration never causes a status query.
  if (auto v = checkFileType(Executable, S_IFREG, "executable")) return v;
  return checkFileType(Workspace, S_IFDIR, "workspace");
}

std::error_code Config::Validate() const { return Check().failure; }

Violation Assignment::Check(const Time& now, const Config& config) const {
  if (auto v = checkIdentity(AccountID, config.AccountID, "accountId")) return v;
  if (auto v = checkIdentity(DeviceID, config.DeviceID, "deviceId")) return v;
  if (auto v = checkIdentity(AgentID, config.AgentID, "agentId")) return v;
  if (auto v = checkIdentifier(JobID, "jobId")) return v;
  if (auto v = checkIdentifier(LeaseID, "leaseId")) return v;
  if (Generation < 1) {
    return invalid({.rule = Rule::OutOfRange,
                    .member = "generation",
                    .found = std::to_string(Generation),
                    .wanted = "at least 1"});
  }
  // The order is visible to callers: a broken identity, identifier or
  // generation outranks a lapsed lease, and a lapsed lease outranks bad text.
  if (!isLater(LeaseExpiresAt, now)) {
    return Violation{.failure = ErrNotPermitted,
                     .rule = Rule::Ended,
                     .member = "leaseExpiresAt",
                     .found = timeText(LeaseExpiresAt),
                     .wanted = timeText(now)};
  }
  if (DeadlineAt && !isLater(*DeadlineAt, now)) {
    return Violation{.failure = ErrNotPermitted,
                     .rule = Rule::Ended,
                     .member = "deadlineAt",
                     .found = timeText(*DeadlineAt),
                     .wanted = timeText(now)};
  }
  if (auto v = checkText(TaskTitle, kMaxTitleCodePoints, "taskTitle", Emptiness::Allowed)) return v;
  if (auto v = checkText(TaskNotes, kMaxNotesCodePoints, "taskNotes", Emptiness::Allowed)) return v;
  if (auto v =
          checkText(Instructions, kMaxInstructionsCodePoints, "instructions", Emptiness::Refused))
    return v;
  return checkText(DefinitionOfDone, kMaxDefinitionOfDoneCodePoints, "definitionOfDone",
                   Emptiness::Refused);
}

std::error_code Assignment::Validate(const Time& now, const Config& config) const {
  return Check(now, config).failure;
}

namespace {

bool isOutputKind(std::string_view kind) {
  return kind == kProgress || kind == kQuestion || kind == kResult;
}

}  // namespace

Violation Output::Check() const {
  if (!isOutputKind(Kind)) {
    return invalid({.rule = Rule::UnknownKind,
                    .member = "kind",
                    .found = Kind,
                    .wanted = "PROGRESS, QUESTION or RESULT"});
  }
  if (Text.empty()) return invalid({.rule = Rule::Empty, .member = "text"});
  return checkText(Text, kMaxOutputTextCodePoints, "text", Emptiness::Allowed);
}

Violation Output::CheckRead() const {
  // Valid UTF-8 of no more bytes than the limit cannot hold too many code
  // points, so such a text of a known kind passes at once. Any other output
  // is judged in full, which also says which rule it broke.
  if (isOutputKind(Kind) && !Text.empty() && Text.size() <= kMaxOutputTextCodePoints) {
    return Violation::none();
  }
  return Check();
}

std::error_code Output::Validate() const { return Check().failure; }

}  // namespace connector
