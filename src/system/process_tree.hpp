#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <system_error>

namespace connector {

// How long ending a process tree may wait for its processes to die. A
// process that SIGKILL has reached dies at once unless it is stuck in the
// kernel (an unreachable network file system): the bound is for that.
inline constexpr std::chrono::seconds kTreeEndBound{1};

// What ending a process tree did.
struct TreeEnd {
  // Processes other than the agent that died of SIGKILL and were collected:
  // what the agent had started and left running.
  std::size_t ended = 0;
  // False when a process of the tree was still there as the bound ran out,
  // or this process's children could not be listed (no /proc).
  bool complete = true;

  TreeEnd& operator+=(const TreeEnd& other) noexcept {
    ended += other.ended;
    complete = complete && other.complete;
    return *this;
  }
};

// Makes this process the reaper of its descendants' orphans (the child
// subreaper): a process whose parent ends is handed to this process, however
// it left its parent's process group or session, instead of to the init
// process. Call it before starting a child whose whole tree must be reachable.
[[nodiscard]] std::error_code becomeSubreaper() noexcept;

// Ends the process tree of `agent`, a child of this process whose exit has
// not been collected (so that its process id and group id are still its
// own), in a subreaper (becomeSubreaper). SIGKILL to the agent's process
// group; once the agent has died, SIGKILL to every other child of this
// process, each of them collected, and again until no child but the agent is
// left: killing a child hands its own children to this process, and a
// process killed by SIGKILL forks no more. Every child of this process other
// than `agent` counts as of the agent's tree. The agent is killed but never
// collected here. Gives up after kTreeEndBound.
//
// Only async-signal-safe system calls and no allocation, so that a signal
// handler may call it; every signal is blocked while it runs, so that no
// handler collects a child between its steps.
TreeEnd endProcessTree(pid_t agent) noexcept;

// Collects every child of this process other than `agent` that has exited,
// without waiting and without signalling any: what a successful run's agent
// left behind is handed to this process as its parents end, and is not
// killed. Async-signal-safe, every signal blocked while it runs.
void collectExitedChildren(pid_t agent) noexcept;

}  // namespace connector
