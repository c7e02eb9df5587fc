#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "system/directory.hpp"
#include "system/file_io.hpp"

namespace connector {

// The fixture relay's folder in a state directory.
inline constexpr char kRelayDirName[] = "fixture-relay";

// The entry of the relay's folder that withdraws permission while it exists.
inline constexpr char kStopEntry[] = "STOP";

// The name of the file that holds the delivered event of `sequence`: "event-<sequence>.json".
std::string EventFileName(std::int64_t sequence);

// The sequence whose event EventFileName names `name`, for a sequence of 1 or
// more; nothing for any other name ("event-01.json", "event-0.json" and
// "event-1.json.bak" included), since the relay never writes one.
std::optional<std::int64_t> EventFileSequence(std::string_view name);

// The relay of the local modes: one fixed assignment, a folder of delivered
// events ("event-<sequence>.json", each the event's JSON form), and a "STOP"
// entry in that folder that withdraws permission while it exists. The folder
// is opened once, when it is first found or made, with openPrivateDirectory
// (not a symbolic link, owned by the real user, writable by no other user,
// set to 0700), and reached only through its descriptor from then on. Event
// files are made 0600 whatever the file-creation mask.
class FixtureRelay final : public connector::Relay {
 public:
  // The relay over the folder `name` in the open directory `parent`, which
  // must outlive the relay. Nothing is opened or created yet.
  FixtureRelay(connector::Assignment assignment, const OpenedDirectory& parent, std::string name,
               std::function<Time()> clock = Now);

  // In order: the context's failure; ErrNotPermitted when `assignment` differs
  // from the relay's in any field (Rule::Differs) or when its lease has ended
  // (Rule::Ended); then, once the folder exists, ErrInvalid when it is a
  // symbolic link, another user's or one that another user may write into,
  // and ErrNotPermitted, with no rule, when "STOP" exists in it (symbolic
  // links followed, a dangling one counts as absent). A missing folder
  // withdraws nothing.
  [[nodiscard]] Violation Check(const Context& ctx,
                                const connector::Assignment& assignment) override;
  // A copy of the relay's assignment; never fails.
  [[nodiscard]] Result<std::optional<connector::Assignment>> Claim(const Context& ctx) override;
  // Check, then ErrInvalid for an event of another job or generation or a
  // sequence below 1; then creates the folder (0700) if it is missing and
  // writes the event file atomically, or accepts an identical stored event
  // without rewriting it. A different stored event under that sequence gives
  // ErrInvalid. The file holds `form` when it is given, else ToJSON(event).
  [[nodiscard]] std::error_code Deliver(const Context& ctx, const connector::Assignment& assignment,
                                        const Event& event, std::string_view form) override;
  using Relay::Deliver;

  const connector::Assignment Assignment;
  // The folder's path: `parent`'s path joined with the name. It only names
  // the folder.
  const std::string Directory;

 private:
  // Opens the folder unless it is open already; ENOENT for a missing one
  // unless `missing` creates it.
  [[nodiscard]] std::error_code openFolder(IfMissing missing);

  const OpenedDirectory& parent;
  const std::string name;
  OpenedDirectory folder;  // its descriptor is empty until the folder is found or made
  std::function<Time()> clock;
};

// Compares the bytes of a stored event file with a delivered event: nothing
// when they read strictly into an equal event (every field), ErrInvalid
// otherwise.
[[nodiscard]] std::error_code MatchStoredEvent(std::string_view stored, const Event& event);

}  // namespace connector
