#include "system/stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace connector {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kJobStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

StopRequest caught;

// The stoppable agent (0 while there is none), and what the stop signals'
// handlers have ended of its tree. Lock-free, or a handler could not touch them.
std::atomic<pid_t> stoppable{0};
std::atomic<std::size_t> endedByHandlers{0};
std::atomic<bool> incompleteByHandlers{false};
std::atomic<bool> groupOnlyByHandlers{false};
std::atomic<void (*)() noexcept> lastAct{nullptr};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<void (*)() noexcept>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void setDefault(int sig) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

void catchWith(int sig, void (*handler)(int), int flags) noexcept {
  struct sigaction action {};
  action.sa_handler = handler;
  // Every signal caught here is blocked while the handler of any of them
  // runs, so that the first request, the reaction to a second and a job
  // stop never overlap.
  sigemptyset(&action.sa_mask);
  for (const int other : kStopSignals) sigaddset(&action.sa_mask, other);
  for (const int other : kJobStopSignals) sigaddset(&action.sa_mask, other);
  sigaddset(&action.sa_mask, SIGCONT);
  action.sa_flags = flags;
  ::sigaction(sig, &action, nullptr);
}

bool ignored(int sig) noexcept {
  struct sigaction old {};
  return ::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN;
}

// Sends `sig` to the stoppable agent's process group, if one is named.
void signalAgentGroup(int sig) noexcept {
  if (const pid_t agent = stoppable.load(); agent > 0) ::kill(-agent, sig);
}

// The handlers make only async-signal-safe calls: the atomics, sigaction,
// pthread_sigmask, kill, raise, and endProcessTree, which is made of them.

void onStopSignal(int sig) {
  const int savedErrno = errno;
  // Before anything else: a second signal may end the program right below,
  // and the first one may have come in the middle of a slow save, which the
  // rest of the clean-up waits for.
  if (const pid_t agent = stoppable.load(); agent > 0) {
    const TreeEnd end = endProcessTree(agent);
    endedByHandlers.fetch_add(end.ended);
    if (!end.complete) incompleteByHandlers.store(true);
    if (end.reach == TreeReach::GroupOnly) groupOnlyByHandlers.store(true);
  }
  if (!caught.requested()) {
    caught.request(sig);
  } else if (sig != SIGHUP) {
    // The user insists. Every instant of the clean-up is crash-safe, and the
    // agent's tree has ended, so the program may end right here. The signal
    // is blocked while its handler runs; raised now, it is delivered with the
    // default action as soon as the handler returns.
    if (void (*act)() noexcept = lastAct.load()) act();
    setDefault(sig);
    ::raise(sig);
  }
  errno = savedErrno;
}

void onJobStop(int sig) {
  const int savedErrno = errno;
  signalAgentGroup(SIGSTOP);
  // This program stops as the default action stops it, and the shell that
  // sent the signal sees it stopped by that signal. The kernel discards the
  // default action for a process group that no shell can continue (an
  // orphaned one): then nothing stops, and the agent goes on at once.
  setDefault(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Continued.
  catchWith(sig, onJobStop, SA_RESTART);
  signalAgentGroup(SIGCONT);
  errno = savedErrno;
}

void onContinue(int) {
  const int savedErrno = errno;
  signalAgentGroup(SIGCONT);
  errno = savedErrno;
}

}  // namespace

const StopRequest& StopRequest::never() noexcept {
  static const StopRequest none;
  return none;
}

const StopRequest& signalledStop() noexcept { return caught; }

void catchStopSignals() noexcept {
  // Not restarted: the interrupted call fails with EINTR, so that a wait
  // before the run (the open of a FIFO, a read from one) ends at once. poll
  // is never restarted anyway, so the supervision loop wakes up to look at
  // the request.
  for (const int sig : kStopSignals) {
    if (!ignored(sig)) catchWith(sig, onStopSignal, 0);
  }
  // Restarted: a job stopped and continued goes on where it was.
  for (const int sig : kJobStopSignals) {
    if (!ignored(sig)) catchWith(sig, onJobStop, SA_RESTART);
  }
  if (!ignored(SIGCONT)) catchWith(SIGCONT, onContinue, SA_RESTART);
}

void atInsistedStop(void (*act)() noexcept) noexcept { lastAct.store(act); }

StoppableAgent::StoppableAgent(pid_t agent) noexcept {
  endedByHandlers.store(0);
  incompleteByHandlers.store(false);
  groupOnlyByHandlers.store(false);
  stoppable.store(agent);
}

StoppableAgent::~StoppableAgent() { stoppable.store(0); }

StopSignalsHeld::StopSignalsHeld() noexcept {
  sigset_t held;
  sigemptyset(&held);
  for (const int sig : kStopSignals) sigaddset(&held, sig);
  for (const int sig : kJobStopSignals) sigaddset(&held, sig);
  sigaddset(&held, SIGCONT);
  ::pthread_sigmask(SIG_BLOCK, &held, &old);
}

StopSignalsHeld::~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }

TreeEnd StoppableAgent::ended() const noexcept {
  return {endedByHandlers.load(), !incompleteByHandlers.load(),
          groupOnlyByHandlers.load() ? TreeReach::GroupOnly : TreeReach::Sweep};
}

void endByCaughtSignal() noexcept {
  const int sig = caught.signal();
  if (sig == 0) return;
  setDefault(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Not reached for these four signals, whose default action ends the
  // program; the status a shell would show for them all the same.
  ::_exit(128 + sig);
}

}  // namespace connector
