#include "system/stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace connector {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

StopRequest caught;

void setDefault(int sig) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

// Only async-signal-safe calls: the atomic request, sigaction and raise.
void onStopSignal(int sig) {
  const int savedErrno = errno;
  if (caught.requested()) {
    // The clean-up of the first request is under way and the user insists:
    // every instant of it is crash-safe, so the program may end right here.
    // The signal is blocked while its handler runs; raised now, it is
    // delivered with the default action as soon as the handler returns.
    setDefault(sig);
    ::raise(sig);
  } else {
    caught.request(sig);
  }
  errno = savedErrno;
}

}  // namespace

const StopRequest& StopRequest::never() noexcept {
  static const StopRequest none;
  return none;
}

const StopRequest& signalledStop() noexcept { return caught; }

void catchStopSignals() noexcept {
  for (const int sig : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // Each of the four is blocked while the handler runs for any of them, so
    // that the first request and the reaction to a second never overlap.
    sigemptyset(&action.sa_mask);
    for (const int other : kStopSignals) sigaddset(&action.sa_mask, other);
    // Restarted calls keep file I/O free of EINTR; poll is never restarted,
    // so a wait of the supervision loop still wakes up to look at the request.
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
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
