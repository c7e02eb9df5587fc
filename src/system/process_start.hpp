#pragma once

namespace connector {

// Makes what a program can rely on independent of whatever started it. Call
// it first in main(), before any descriptor is opened or child spawned:
// - descriptors 0, 1 and 2 are open (on /dev/null where they were closed), so
//   that no descriptor the program keeps lands on a number that a child's
//   standard streams replace;
// - every other inherited descriptor is close-on-exec, so that none of them
//   reaches a child;
// - SIGCHLD is at its default action: an inherited SIG_IGN (or
//   SA_NOCLDWAIT) would let the kernel reap children and take their exit
//   status away;
// - SIGPIPE is ignored, so that a write to a closed pipe fails with EPIPE
//   instead of ending the program;
// - SIGXFSZ is ignored, so that a write past the file size limit (ulimit -f,
//   LimitFSIZE=) fails with EFBIG, as any failed write does, instead of
//   ending the program in the middle of a save.
// - SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD and
//   SIGCONT are unblocked, whatever mask the program inherited (some
//   supervisors leave signals blocked): the program reacts to them as it
//   says it does (catchStopSignals), and learns of its children's ends.
// Children spawned later get SIGCHLD, SIGPIPE and SIGXFSZ at their default
// actions again (spawnProcess). Nothing here can fail in a way the program could do
// better about: each step is done as far as the system allows.
void normalizeProcessStart() noexcept;

}  // namespace connector
