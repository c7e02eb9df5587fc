#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "adapter/process_adapter.hpp"
#include "system/fd.hpp"
#include "system/process_tree.hpp"
#include "system/spawn.hpp"
#include "system/stop.hpp"

namespace connector {

// The agent process once started, with the feeder of its standard input and
// the drainer of its standard error.
//
// Its exit is observed without being collected (noteExit): the agent process
// stays a zombie until the run is over, and while it does, neither its process
// id nor its process group's id can be reused. So its tree can be ended
// safely at any moment of the run, after the exit too, by the run or by a
// stop signal's handler (StoppableAgent): finish() does that on a failed run,
// before it collects the exit, so that nothing the agent started outlives a
// failed run, whether it stayed in the agent's group or left it. Every way
// out of Run leaves it collected: the destructor ends and collects an agent
// process that finish() did not, which happens only when the supervision
// could not be set up.
class AgentProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AgentProcess(RunObserver* runObserver) : observer(runObserver) {}
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();

  // Starts `command` with `outWrite` as its standard output and `line` to be
  // fed to its standard input. No failure means the process exists.
  [[nodiscard]] std::error_code start(const Command& command, int outWrite, std::string line);

  // Ends the agent's whole process tree (endProcessTree): the cancellation's
  // first step, and the end of a failed run. Safe until the exit is
  // collected, since the agent's ids cannot belong to anybody else before.
  // What it cannot end changes nothing about the run, which has failed
  // already; the observer learns of it.
  void endTree();

  // The descriptors to poll for the agent process, appended to `fds`.
  void addPollFds(std::vector<pollfd>& fds) const;

  // Handles what poll reported for the agent process's descriptors. True
  // when that took the process a step further: its exit noted, or settled.
  bool service(const std::vector<pollfd>& fds);

  // The grace has run out: SIGKILL to the process itself once more if it has
  // not exited (it leads its session, so the group kill has reached it, but
  // it may be stuck in the kernel), and the feeder and the drainer given up,
  // which fails the run.
  void giveUp();

  // Waits for the exit, blocking: only once giveUp() has killed the process.
  void waitForExit();

  // The run is over: on a failed run, what is left of the agent's tree is
  // ended first; then the exit is collected. After a successful run, what
  // the agent left behind holds none of the run's pipes and may go on: it is
  // no longer ended by a stop signal, and what of it has exited meanwhile is
  // collected. The observer, if any, then learns after a failed run what was
  // ended of the agent's tree besides the agent.
  void finish(bool runFailed);

  bool exited() const { return status.has_value(); }

  // Whether the agent process has settled: its exit noted (not collected),
  // and its standard input and error done, fed and read to the end or given
  // up.
  bool settled() const { return status && !input && !errors; }

  // Once settled(): a failure unless the agent exited with status 0 and its
  // input and error streams were done in time. Only asked when no
  // cancellation ran: after one, the context's failure stands.
  bool failed() const { return !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || streamsFailed; }

 private:
  // Notes the exit status without collecting it, the only place that learns
  // it: at once with WNOHANG (nothing yet means poll again), or waiting for
  // it with 0.
  void noteExit(int options);

  // No signal handler touches the agent's ids from now on; what the
  // handlers ended of its tree counts with the rest.
  void unwatch();

  // Collects the exit, so that no zombie remains; by the process id, which
  // is still this process's child's. The process is gone then, and so is
  // every right to signal its ids.
  void collect();

  // The wait status that waitpid would have given for `info`.
  static int waitStatus(const siginfo_t& info);

  void feed();

  void drain();

  RunObserver* observer;
  pid_t pid = -1;                           // until the exit is collected
  std::optional<StoppableAgent> stoppable;  // from the start until the exit is collected
  Fd exitFd;                                // pidfd, until the exit is collected
  Fd input;   // the feeder's end, until the input line is written or given up
  Fd errors;  // the drainer's end, until end of file or given up
  std::string pending;
  std::optional<int> status;   // once the exit is noted
  bool lost = false;           // the exit was collected by somebody else
  bool streamsFailed = false;  // the feeder or the drainer failed or was given up
  TreeEnd treeEnd;             // what the run and the handlers ended of its tree
};

}  // namespace connector
