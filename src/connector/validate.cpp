#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "connector/error.hpp"
#include "connector/records.hpp"
#include "connector/time.hpp"
#include "connector/utf8.hpp"

namespace connector {
namespace {

constexpr std::int64_t kMinTimeoutSeconds = 1;
constexpr std::int64_t kMaxTimeoutSeconds = 900;
constexpr std::size_t kMaxArguments = 32;
constexpr std::size_t kMaxArgumentBytes = 4096;
constexpr std::size_t kMaxIdentifierBytes = 200;
constexpr std::size_t kMaxTitleCodePoints = 200;
constexpr std::size_t kMaxNotesCodePoints = 4000;
constexpr std::size_t kMaxInstructionsCodePoints = 4000;
constexpr std::size_t kMaxDefinitionOfDoneCodePoints = 2000;
constexpr std::size_t kMaxOutputTextCodePoints = 12000;

// A path counts as absolute by its first byte alone; it is never cleaned or resolved.
bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Counting code points only means something once the bytes are known to be
// valid UTF-8, so the test always comes first.
bool isTextWithin(std::string_view text, std::size_t maxCodePoints) {
  return utf8::isValid(text) && utf8::countCodePoints(text) <= maxCodePoints;
}

bool isIdentifierLength(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdentifierBytes;
}

// stat(), not lstat(): a symbolic link is judged by what it points to, and a
// dangling one fails the query. Permissions are deliberately not examined.
// A path with a byte 0 names no file: passed on as a C string it would be cut
// short there and the query would judge, and the agent run, another path.
bool hasFileType(const std::string& path, mode_t type) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

std::error_code Config::Validate() const {
  if (AccountID.empty() || DeviceID.empty() || AgentID.empty()) return ErrInvalid;
  if (!isAbsolute(Executable)) return ErrInvalid;
  if (!isAbsolute(Workspace)) return ErrInvalid;
  if (TimeoutSeconds < kMinTimeoutSeconds || TimeoutSeconds > kMaxTimeoutSeconds) {
    return ErrInvalid;
  }
  if (Arguments.size() > kMaxArguments) return ErrInvalid;
  for (const std::string& argument : Arguments) {
    // A byte 0 would silently cut the argument short in the child's argv.
    if (argument.size() > kMaxArgumentBytes || argument.find('\0') != std::string::npos) {
      return ErrInvalid;
    }
  }
  // The file system is consulted only after every textual rule holds, so a
  // malformed configuration never causes a status query.
  if (!hasFileType(Executable, S_IFREG)) return ErrInvalid;
  if (!hasFileType(Workspace, S_IFDIR)) return ErrInvalid;
  return {};
}

std::error_code Assignment::Validate(const Time& now, const Config& config) const {
  if (AccountID != config.AccountID || DeviceID != config.DeviceID || AgentID != config.AgentID) {
    return ErrInvalid;
  }
  if (!isIdentifierLength(JobID)) return ErrInvalid;
  if (!isIdentifierLength(LeaseID)) return ErrInvalid;
  if (Generation < 1) return ErrInvalid;
  // The order is visible to callers: a broken identity, identifier or
  // generation outranks a lapsed lease, and a lapsed lease outranks bad text.
  if (!isLater(LeaseExpiresAt, now)) return ErrNotPermitted;
  if (DeadlineAt && !isLater(*DeadlineAt, now)) return ErrNotPermitted;
  if (!isTextWithin(TaskTitle, kMaxTitleCodePoints)) return ErrInvalid;
  if (!isTextWithin(TaskNotes, kMaxNotesCodePoints)) return ErrInvalid;
  if (!isTextWithin(Instructions, kMaxInstructionsCodePoints) || Instructions.empty()) {
    return ErrInvalid;
  }
  if (!isTextWithin(DefinitionOfDone, kMaxDefinitionOfDoneCodePoints) || DefinitionOfDone.empty()) {
    return ErrInvalid;
  }
  return {};
}

std::error_code Output::Validate() const {
  if (Kind != "PROGRESS" && Kind != "QUESTION" && Kind != "RESULT") return ErrInvalid;
  if (Text.empty()) return ErrInvalid;
  if (!isTextWithin(Text, kMaxOutputTextCodePoints)) return ErrInvalid;
  return {};
}

}  // namespace connector
