#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "system/error.hpp"
#include "system/fd.hpp"

namespace connector {

// A child process to start, every setting explicit.
struct Command {
  std::string Program;            // executed directly: no shell, no search of PATH
  std::vector<std::string> Argv;  // the whole argument vector, argv[0] included
  std::vector<std::string> Env;   // the whole environment; nothing is inherited
  std::string Dir;                // the working directory
  // When 0 or above, a descriptor of a cgroup's "cgroup.procs" that the
  // child moves itself into first, so that whatever it starts is born in
  // that cgroup; where the move is refused, the child stays where it was.
  int CgroupProcs = -1;
};

// Starts `command` as the leader of a new session, and so of a new process
// group whose id is its process id, with no controlling terminal; in
// command.Dir, with `in`, `out` and `err` as its descriptors 0, 1 and 2 (the
// caller keeps its own copies). The child starts with no signal blocked,
// whatever this process blocks, and with the signal dispositions it started with:
// SIGPIPE and every other signal this process has set to be ignored since
// then (SIGXFSZ: normalizeProcessStart) are back at their default action,
// and the C library's internal signals are left as they came. Descriptors
// other than 0 to 2 reach the child only if they lack close-on-exec. Returns
// the child's process id; on failure (chdir, exec, or resources) the
// system's failure, and no child remains.
[[nodiscard]] Result<pid_t> spawnProcess(const Command& command, int in, int out, int err);

// A close-on-exec process descriptor for the caller's child `pid`: poll()
// reports it readable once the child has exited.
[[nodiscard]] Result<Fd> openPidfd(pid_t pid);

}  // namespace connector
