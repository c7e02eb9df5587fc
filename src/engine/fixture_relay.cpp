#include "engine/fixture_relay.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"

namespace connector {

std::string EventFileName(std::int64_t sequence) {
  return "event-" + std::to_string(sequence) + ".json";
}

FixtureRelay::FixtureRelay(connector::Assignment assignment, std::string directory,
                           std::function<Time()> clockFn)
    : Assignment(std::move(assignment)),
      Directory(std::move(directory)),
      clock(std::move(clockFn)) {}

std::error_code FixtureRelay::Check(const Context& ctx, const connector::Assignment& assignment) {
  if (auto ec = ctx.Err()) return ec;
  if (assignment != Assignment) return ErrNotPermitted;
  if (!isLater(assignment.LeaseExpiresAt, clock())) return ErrNotPermitted;
  // stat, not lstat: a "STOP" link that points nowhere withdraws nothing.
  const std::string stop = Directory + "/" + kStopEntry;
  struct stat st {};
  if (::stat(stop.c_str(), &st) == 0) return ErrNotPermitted;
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
  if (auto ec = makeDirectories(Directory, 0700)) return ec;
  const std::string path = Directory + "/" + EventFileName(event.Sequence);

  auto stored = readOwnFile(path, protocol::kMaxEventFileBytes);
  if (!stored) {
    if (stored.error() != std::errc::no_such_file_or_directory) return stored.error();
    auto json = ToJSON(event);
    if (!json) return json.error();
    return atomicWrite(path, *json);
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
