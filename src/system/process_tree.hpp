#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <system_error>

namespace connector {

// How long one round of ending a process tree waits for the processes it
// killed. A process that SIGKILL has reached dies at once unless it is stuck
// in the kernel (a frozen or unreachable file system): the tree end gives up
// only after a whole round in which nothing died.
inline constexpr std::chrono::seconds kTreeEndBound{1};

// How a process tree was reached.
enum class TreeReach {
  // A cgroup of the agent's own, ended at once with cgroup.kill, every
  // process in it and every fork under way; then the sweep below, for what
  // left the cgroup.
  Cgroup,
  // Every descendant, through the kernel's lists of each process's
  // children in /proc, from this process's children down.
  Sweep,
  // Only the agent's process group: /proc was missing, or it shows another
  // pid namespace than this process's own (a namespace made without a
  // /proc of its own), where its numbers would name other processes.
  GroupOnly,
};

// What ending a process tree did.
struct TreeEnd {
  // Processes other than the agent that died of SIGKILL and were collected:
  // what the agent had started and left running.
  std::size_t ended = 0;
  // False when a round ended with every process it killed still alive (stuck
  // in the kernel), or when only the agent's group could be reached.
  bool complete = true;
  TreeReach reach = TreeReach::Sweep;

  TreeEnd& operator+=(const TreeEnd& other) noexcept {
    ended += other.ended;
    complete = complete && other.complete;
    // What reached less stands: the agent's group alone over anything, and
    // the cgroup over the default of an end that found nothing to do.
    if (other.reach == TreeReach::GroupOnly ||
        (other.reach == TreeReach::Cgroup && reach == TreeReach::Sweep)) {
      reach = other.reach;
    }
    return *this;
  }
};

// Makes this process the reaper of its descendants' orphans (the child
// subreaper): a process whose parent ends is handed to this process, however
// it left its parent's process group or session, instead of to the init
// process. Call it before starting a child whose whole tree must be reachable.
[[nodiscard]] std::error_code becomeSubreaper() noexcept;

// Notes what is this process's own before an agent starts: the children it
// has now (a shell's background job that started this program, a helper
// that an earlier successful run left going), which endProcessTree and
// collectExitedChildren never signal nor collect; and whether /proc shows
// this process's own pid namespace (/proc/self names getpid()). Call it
// with no agent running, right before the start; not async-signal-safe.
void noteChildrenBeforeStart();

// Makes a cgroup of the agent's own, where the system offers one: a cgroup
// v2 hierarchy at /sys/fs/cgroup, this process in a cgroup other than its
// root that belongs to this process's user (delegated to it, as a systemd
// user session's are), and a kernel with cgroup.kill. Returns a descriptor
// of the new cgroup's cgroup.procs for the agent to move into as it starts
// (Command::CgroupProcs), or -1 where there is none: the tree end then
// sweeps /proc alone. Not async-signal-safe; with no agent running.
int prepareAgentCgroup();

// After the start: keeps the cgroup for the tree end only if `agent` is in
// it (the move may have been refused).
void confirmAgentCgroup(pid_t agent);

// Once the agent's exit is collected: removes its cgroup if nothing is left
// in it (what a successful run left going stays there), and forgets it.
void releaseAgentCgroup();

// Ends the process tree of `agent`, a child of this process whose exit has
// not been collected (so that its process id and group id are still its
// own), in a subreaper (becomeSubreaper). Works in rounds: each round kills
// with SIGKILL the agent's group, then every process of the tree that the
// kernel's lists of children reach from the agent and from this process's
// children down (those handed over), each process's group too, so that a
// process in the middle of a fork is reached; and only then waits, for all
// of them together, collecting this process's children as they die. A
// child collected hands its own children over: the next round reaches
// them. It ends when the agent has died and no other child is left, or
// gives up when a round has seen nothing die within kTreeEndBound, so that
// one process stuck in the kernel stops nothing else from being killed.
// Once it has given up on a tree, a later end of the same tree (a stop
// signal's handler, then the run) waits 50 ms per round, not the whole
// bound again; once it has ended a tree completely, a later end of it
// only kills the agent's group again, since nothing of it was left to
// start anything. Every
// child of this process other than `agent` and those noted before the
// start (noteChildrenBeforeStart) counts as of the agent's tree.
//
// Only async-signal-safe system calls and no allocation, so that a signal
// handler may call it; every signal is blocked while it runs, so that no
// handler collects a child between its steps.
TreeEnd endProcessTree(pid_t agent) noexcept;

// Collects every child of this process other than `agent` and those noted
// before the start that has exited, without waiting and without signalling
// any: what a successful run's agent left behind is handed to this process
// as its parents end, and is not killed. Async-signal-safe, every signal
// blocked while it runs.
void collectExitedChildren(pid_t agent) noexcept;

}  // namespace connector
