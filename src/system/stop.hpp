#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>

#include "system/process_tree.hpp"

namespace connector {

// A request to stop the work under way: made at most once, never withdrawn.
// Making it and asking for it are async-signal-safe, so that a signal handler
// can make it while the program's one thread goes on; that thread acts on it
// at its next look (Context::WithStop).
class StopRequest {
 public:
  StopRequest() = default;
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Requests the stop for `signal` (a signal number, above 0). The first
  // request stands; a later one changes nothing.
  void request(int signal) noexcept {
    int none = 0;
    sig.compare_exchange_strong(none, signal, std::memory_order_relaxed);
  }

  // 0 until the stop is requested; then the first request's signal number.
  int signal() const noexcept { return sig.load(std::memory_order_relaxed); }
  bool requested() const noexcept { return signal() != 0; }

  // A request that is never made, for callers that offer no way to stop.
  static const StopRequest& never() noexcept;

 private:
  // Lock-free, or a signal handler could not touch it safely.
  static_assert(std::atomic<int>::is_always_lock_free);
  std::atomic<int> sig{0};
};

// The request that the user's stop signals make, once catchStopSignals has run.
const StopRequest& signalledStop() noexcept;

// From now on:
// - The first SIGINT, SIGTERM, SIGHUP or SIGQUIT (Ctrl-C, kill, timeout, a
//   closed terminal) requests signalledStop() instead of ending the program
//   at once, so that the work under way can end cleanly. A later SIGINT,
//   SIGTERM or SIGQUIT means the user insists: it ends the program at once
//   by its default action. A later SIGHUP changes nothing: a closed terminal
//   sends it twice, once from the shell and once from the kernel. None of
//   the four restarts the call it interrupts, so that every wait (the open
//   of a FIFO, a read from one) ends with EINTR.
// - Each of the four ends the process tree of the agent that a StoppableAgent
//   names, from the handler itself (endProcessTree) and before anything
//   else, whatever the program is doing: no agent outlives the first signal
//   by longer than a blocking system call, even one that ends the program.
// - SIGTSTP, SIGTTIN and SIGTTOU (Ctrl-Z, a background job at the terminal)
//   stop the named agent's process group with SIGSTOP, then stop this
//   program as their default action would; once it is continued, so is the
//   agent's group, and SIGCONT continues that group whenever it comes. These
//   restart the calls they interrupt.
// A signal that was ignored when the program started (nohup, a shell's
// background job) stays ignored. A child started later gets every caught
// signal back at its default action (spawnProcess).
void catchStopSignals() noexcept;

// Names a function that the stop signals' handler calls when a second signal
// ends the program at once (catchStopSignals), after the agent's tree has
// ended and just before the program ends: the last chance to remove what
// must not outlive it. It must be async-signal-safe. Null for none.
void atInsistedStop(void (*act)() noexcept) noexcept;

// Names the agent whose process tree the stop signals end, and whose process
// group the job-control signals stop and continue (catchStopSignals), for as
// long as it lives; one at a time. `agent` is a child of this process that
// leads its own process group, and its exit must not be collected before
// this object is gone, so that its process id and group id stay its own;
// every other child of this process counts as of its tree.
class StoppableAgent {
 public:
  explicit StoppableAgent(pid_t agent) noexcept;
  ~StoppableAgent();
  StoppableAgent(const StoppableAgent&) = delete;
  StoppableAgent& operator=(const StoppableAgent&) = delete;

  // What the handlers have ended of the agent's tree so far.
  TreeEnd ended() const noexcept;
};

// Holds the stop signals and the job-control signals back, for as long as
// it lives, from this thread: an agent started meanwhile is named
// (StoppableAgent) before any of them is handled, so that no signal that comes
// during the start finds the agent unnamed, to end the program while the
// agent runs on. Signals that came meanwhile are handled as it goes, one of
// each kind.
class StopSignalsHeld {
 public:
  StopSignalsHeld() noexcept;
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old{};
};

// Once a stop signal has been caught: ends the program by that signal, its
// default action restored, as if it had never been caught, so that the
// parent sees how it ended (a shell: status 128 + n, and a script or loop
// stops as it does for any program ended that way). Returns at once when no
// stop signal has been caught.
void endByCaughtSignal() noexcept;

}  // namespace connector
