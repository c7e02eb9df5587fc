#include "adapter/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

namespace connector {
namespace {

// A wait status that is no normal exit, for an agent process whose own status was lost.
constexpr int kLostStatus = 0x7f7f;

}  // namespace

AgentProcess::~AgentProcess() {
  if (pid <= 0) return;
  endTree();
  collect();
}

std::error_code AgentProcess::start(const Command& command, int outWrite, std::string line) {
  int inPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return lastError();
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return lastError();
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  // Our end only: the agent's end of the pipe is a separate open file and stays blocking.
  if (::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK) != 0) return lastError();
  // Before the start, so that not one orphan of the agent's tree escapes.
  if (auto ec = becomeSubreaper()) return ec;
  // What is this process's already is never the agent's to end.
  noteChildrenBeforeStart();
  // Where the system offers one, the agent starts in a cgroup of its own.
  Command inCgroup = command;
  inCgroup.CgroupProcs = prepareAgentCgroup();

  {
    // A stop signal that comes while the agent starts waits until the
    // handler knows the agent: the agent's tree then ends with it. The
    // agent itself starts with no signal blocked (spawnProcess).
    const StopSignalsHeld held;
    auto spawned = spawnProcess(inCgroup, inRead.get(), outWrite, errWrite.get());
    // The child's ends go whether the spawn worked or not; ours go with it on failure.
    inRead.reset();
    errWrite.reset();
    if (!spawned) {
      releaseAgentCgroup();
      return spawned.error();
    }
    pid = *spawned;
    confirmAgentCgroup(pid);
    stoppable.emplace(pid);
  }
  if (observer != nullptr) observer->Started(pid, Clock::now());
  input = std::move(inWrite);
  errors = std::move(errRead);
  pending = std::move(line);

  auto pidfd = openPidfd(pid);
  if (!pidfd) return pidfd.error();  // the destructor ends the agent process
  exitFd = std::move(*pidfd);
  return {};
}

void AgentProcess::endTree() {
  if (pid > 0 && !lost) treeEnd += endProcessTree(pid);
}

void AgentProcess::addPollFds(std::vector<pollfd>& fds) const {
  if (!status) fds.push_back({exitFd.get(), POLLIN, 0});
  if (input) fds.push_back({input.get(), POLLOUT, 0});
  if (errors) fds.push_back({errors.get(), POLLIN, 0});
}

bool AgentProcess::service(const std::vector<pollfd>& fds) {
  const bool wasExited = exited();
  const bool wasSettled = settled();
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    if (!status && p.fd == exitFd.get()) noteExit(WNOHANG);
    if (input && p.fd == input.get()) feed();
    if (errors && p.fd == errors.get()) drain();
  }
  return exited() != wasExited || settled() != wasSettled;
}

void AgentProcess::giveUp() {
  if (!status) ::kill(pid, SIGKILL);
  if (input || errors) streamsFailed = true;
  input.reset();
  errors.reset();
}

void AgentProcess::waitForExit() {
  if (!status) noteExit(0);
}

void AgentProcess::finish(bool runFailed) {
  if (runFailed) {
    endTree();
  } else {
    unwatch();
    if (!lost) collectExitedChildren(pid);
  }
  waitForExit();
  collect();
  if (observer != nullptr && runFailed) observer->TreeEnded(treeEnd);
}

void AgentProcess::noteExit(int options) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(exitFd.get()), &info, WEXITED | WNOWAIT | options);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return;
  if (rc == 0) {
    status = waitStatus(info);
  } else {
    // Collected by somebody else (SIGCHLD ignored by a caller that did not
    // set it back): no success, and its ids may already be another's.
    status = kLostStatus;
    lost = true;
    unwatch();
  }
  if (observer != nullptr) observer->Exited(*status, Clock::now());
}

void AgentProcess::unwatch() {
  if (!stoppable) return;
  treeEnd += stoppable->ended();
  stoppable.reset();
}

void AgentProcess::collect() {
  unwatch();
  if (!lost) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid = -1;
  exitFd.reset();
  releaseAgentCgroup();
}

int AgentProcess::waitStatus(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return kLostStatus;
  }
}

void AgentProcess::feed() {
  while (!pending.empty()) {
    const ssize_t n = ::write(input.get(), pending.data(), pending.size());
    if (n > 0) {
      pending.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // The agent closed its standard input or ended before reading it all:
    // no failure, the exit status decides.
    if (n < 0 && errno != EPIPE) streamsFailed = true;
    break;
  }
  if (input.close()) streamsFailed = true;
}

void AgentProcess::drain() {
  std::array<char, 16384> scratch;
  const ssize_t n = ::read(errors.get(), scratch.data(), scratch.size());
  if (n > 0 && observer != nullptr) {
    observer->ErrorOutput(std::string_view(scratch.data(), static_cast<std::size_t>(n)));
  }
  if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return;
  if (n < 0) streamsFailed = true;
  errors.reset();
}

}  // namespace connector
