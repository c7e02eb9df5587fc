#include "engine/fixture_relay.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"

namespace connector {

std::string EventFileName(std::int64_t sequence) {
  return "event-" + std::to_string(sequence) + ".json";
}

FixtureRelay::FixtureRelay(connector::Assignment assignment, const OpenDirectory& parentDir,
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

std::error_code FixtureRelay::Check(const Context& ctx, const connector::Assignment& assignment) {
  if (auto ec = ctx.Err()) return ec;
  if (assignment != Assignment) return ErrNotPermitted;
  if (!isLater(assignment.LeaseExpiresAt, clock())) return ErrNotPermitted;
  if (auto ec = openFolder(IfMissing::Fail)) {
    // No folder yet, so no "STOP" in it either.
    return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
  }
  // Looked up afresh every time: a "STOP" made by another process counts at
  // once. Followed, so that a link that points nowhere withdraws nothing.
  struct stat st {};
  if (::fstatat(folder.fd.get(), kStopEntry, &st, 0) == 0) return ErrNotPermitted;
  if (errno == ENOENT) return {};
  return lastError();
}

Result<std::optional<connector::Assignment>> FixtureRelay::Claim(const Context&) {
  return std::optional<connector::Assignment>(Assignment);
}

std::error_code FixtureRelay::Deliver(const Context& ctx, const connector::Assignment& assignment,
                                      const Event& event) {
  if (auto ec = Check(ctx, assignment)) return ec;
  if (event.JobID != assignment.JobID || event.Generation != assignment.Generation ||
      event.Sequence <= 0) {
    return ErrInvalid;
  }
  if (auto ec = openFolder(IfMissing::Create)) return ec;
  const std::string file = EventFileName(event.Sequence);

  auto stored = readOwnFile(folder.fd.get(), file, protocol::kMaxEventFileBytes);
  if (!stored) {
    if (stored.error() != std::errc::no_such_file_or_directory) return stored.error();
    auto json = ToJSON(event);
    if (!json) return json.error();
    return atomicWrite(folder.fd.get(), file, *json);
  }
  return matchStoredEvent(*stored, event);
}

// A stored event is never rewritten: a repeated delivery must match it.
std::error_code matchStoredEvent(std::string_view stored, const Event& event) {
  Event held;
  if (DecodeStrict(stored, held)) return ErrInvalid;
  if (held != event) return ErrInvalid;
  return {};
}

}  // namespace connector
