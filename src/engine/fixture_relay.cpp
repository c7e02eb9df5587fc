/*
 * Serves one fixed assignment as a relay and keeps its delivered events as files in a single
 * folder. Check compares the caller's assignment and lease first and looks at the folder last,
 * without ever creating it. Deliver runs Check again before it touches a file, so permission is
 * judged anew for each event. The folder's descriptor, once opened, is shared by both and kept for
 * the relay's lifetime.
 */
#include "engine/fixture_relay.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"
#include "system/time.hpp"

namespace connector {

std::string EventFileName(std::int64_t sequence) {
  return "event-" + std::to_string(sequence) + ".json";
}

std::optional<std::int64_t> EventFileSequence(std::string_view name) {
  constexpr std::string_view kPrefix = "event-";
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // The length cannot wrap below zero: the prefix and the suffix share no character, so a name
  // that passes both tests has at least 11.
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::int64_t sequence = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  // "event-.json" and a number too large for 64 bits fail through `ec`; "event-1x.json" parses 1
  // but stops before the "x", so `end` gives it away.
  if (ec != std::errc() || end != digits.data() + digits.size() || sequence < 1) {
    return std::nullopt;
  }
  // Only the name that EventFileName gives: no sign, no leading zero.
  if (EventFileName(sequence) != name) return std::nullopt;
  return sequence;
}

// Members are initialized in their declared order, so `Directory` reads `folderName` before `name`
// moves from it; declaring `name` first would break the path.
FixtureRelay::FixtureRelay(connector::Assignment assignment, const OpenedDirectory& parentDir,
                           std::string folderName, std::function<Time()> clockFn)
    : Assignment(std::move(assignment)),
      Directory(joinPath(parentDir.path, folderName)),
      parent(parentDir),
      name(std::move(folderName)),
      clock(std::move(clockFn)) {}

std::error_code FixtureRelay::openFolder(IfMissing missing) {
  if (folder.fd) return {};
  auto opened = openPrivateDirectory(parent, name, missing);
  if (!opened) return opened.error();
  folder = std::move(*opened);
  return {};
}

Violation FixtureRelay::Check(const Context& ctx, const connector::Assignment& assignment) {
  if (auto ec = ctx.Err()) return {.failure = ec};
  if (assignment != Assignment) return {.failure = ErrNotPermitted, .rule = Rule::Differs};
  const Time now = clock();
  if (!isLater(assignment.LeaseExpiresAt, now)) {
    return {.failure = ErrNotPermitted,
            .rule = Rule::Ended,
            .member = "leaseExpiresAt",
            .found = timeText(assignment.LeaseExpiresAt),
            .wanted = timeText(now)};
  }
  if (auto ec = openFolder(IfMissing::Fail)) {
    // No folder yet, so no "STOP" in it either.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return {.failure = ec};
  }
  // Looked up afresh every time: a "STOP" made by another process counts at
  // once. Followed, so that a link that points nowhere withdraws nothing.
  struct stat st {};
  if (::fstatat(folder.fd.get(), kStopEntry, &st, 0) == 0) return {.failure = ErrNotPermitted};
  // Only a missing entry grants permission; any other lookup failure refuses, since a "STOP" may
  // stand behind it.
  if (errno == ENOENT) return {};
  return {.failure = lastError()};
}

Result<std::optional<connector::Assignment>> FixtureRelay::Claim(const Context&) {
  // Offered even when its lease has ended: Check is what refuses it then.
  return std::optional<connector::Assignment>(Assignment);
}

std::error_code FixtureRelay::Deliver(const Context& ctx, const connector::Assignment& assignment,
                                      const Event& event, std::string_view form) {
  if (auto why = Check(ctx, assignment)) return why.failure;
  if (event.JobID != assignment.JobID || event.Generation != assignment.Generation ||
      event.Sequence <= 0) {
    return ErrInvalid;
  }
  // Does nothing when Check has just opened the folder; otherwise the first delivery makes it.
  if (auto ec = openFolder(IfMissing::Create)) return ec;
  const std::string file = EventFileName(event.Sequence);

  auto stored = readOwnFile(folder.fd.get(), file, protocol::kMaxEventFileBytes);
  if (!stored) {
    // Any other read failure may hide a stored event, which the atomic write below would replace.
    if (stored.error() != std::errc::no_such_file_or_directory) return stored.error();
    if (!form.empty()) return atomicWrite(folder.fd.get(), file, form);
    auto json = ToJSON(event);
    if (!json) return json.error();
    return atomicWrite(folder.fd.get(), file, *json);
  }
  return MatchStoredEvent(*stored, event);
}

// A stored event is never rewritten: a repeated delivery must match it.
std::error_code MatchStoredEvent(std::string_view stored, const Event& event) {
  Event held;
  if (DecodeStrict(stored, held)) return ErrInvalid;
  if (held != event) return ErrInvalid;
  return {};
}

}  // namespace connector
