// How a run is supervised: one loop on the caller's thread, no other threads
// and no locks. The loop (Supervision::run) polls one descriptor for each
// thing a run waits for, so every event is handled where heartbeat and emit
// may be called:
//
//   output pipe's read end      readOutput: LineSplitter's read steps, which
//                               read, split lines and hand them over (offer)
//   agent process's pidfd       AgentProcess::service: the exit, noted by
//                               waitid without collecting it (noteExit)
//   run context's WaitFd        contextEnded: the cancellation, and the end
//   200 ms periodic timerfd     onTick; one wake-up is one tick, however many
//                               expirations it counts, so late ticks are dropped
//   agent's standard input      AgentProcess::service: the feeder, non-blocking
//                               writes of the input line (feed)
//   agent's standard error      AgentProcess::service: the drainer, reads handed
//                               to the observer or thrown away (drain)
//
// Besides the run context's deadline, the loop waits for one instant on the
// monotonic clock, giveUpAt, which bounds poll's time-out. Each step of the
// run starts a grace of 1 s (protocol::kGracePeriod) for what may outlast it,
// and once the grace has run out (graceRanOut) that is given up:
//
//   step                        may outlast it     given up by
//   the exit noted              standard input     AgentProcess::giveUp: both
//                               and error          closed, which fails the run
//   the agent process settled   standard output    closing the read end, a
//   (the exit noted, input                         breach (Rule::OutputHeldOpen)
//   and error done)
//   the cancellation, before    the exit itself    AgentProcess::giveUp: SIGKILL
//   the exit (contextEnded)                        to the agent process itself,
//                                                  input and error closed
//
// The steps come one after another, so one instant serves them all; once the
// cancellation's grace has run out only the exit is awaited, which the pidfd
// reports, and giveUpAt is cleared. The rest is derived, not stored: whether
// the agent process has exited, has settled, and failed, from its exit status
// and which of its descriptors are still open; whether the output is still
// read, from the LineSplitter's end (ReadEnd); the cancellation,
// from the run context's end, after which the loop only waits for the agent
// process. A stop requested by the user ends the run context too (its parent
// is Context::WithStop), and poll wakes up for the signal or at the next tick.
//
// The agent process stays a zombie until the run is over: once the loop is
// done, a failed run ends what is left of its process tree, and only then
// is the exit collected (AgentProcess::finish).
//
// A line read is handed over as soon as it is split off, which is the queue
// of one item taken at once: the loop takes the items of each read before the
// events that come after it, and hands nothing over once a failure is recorded
// or the run context has ended. Each wake-up reads at most one full line
// buffer, so that ticks and the context's end wait no longer.

#include "adapter/process_adapter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/agent_process.hpp"
#include "adapter/agent_protocol.hpp"
#include "adapter/line_splitter.hpp"
#include "records/protocol.hpp"
#include "system/fd.hpp"
#include "system/process_tree.hpp"
#include "system/spawn.hpp"
#include "system/stop.hpp"

namespace connector {
namespace {

using Clock = std::chrono::steady_clock;

// The agent gets nothing of the connector's environment.
const std::vector<std::string> kAgentEnv(protocol::kAgentEnvironment.begin(),
                                         protocol::kAgentEnvironment.end());

// A write to a pipe whose reader is gone must fail with EPIPE, not end the
// connector. main() ignores SIGPIPE already; this covers other callers, on
// every run, since a caller may have set the default action back since the
// last one.
void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

[[nodiscard]] Result<std::string> canonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(lastError());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

int pollTimeout(std::optional<Clock::time_point> due, Clock::time_point now) {
  if (!due) return -1;
  if (*due <= now) return 0;
  // Rounded up: waking a little early would only spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
  return static_cast<int>(std::min<long long>(ms, 60000));
}

// The supervision of one started agent process; see the comment at the top.
class Supervision {
 public:
  Supervision(const Context& run, AgentProcess& started, Fd outRead, Fd tickTimer,
              const Heartbeat& hb, const Emit& em, RunObserver* runObserver)
      : runCtx(run),
        process(started),
        out(std::move(outRead)),
        tick(std::move(tickTimer)),
        heartbeat(hb),
        emit(em),
        observer(runObserver) {}
  // Its read and take functions point at it.
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  [[nodiscard]] std::error_code run() {
    while (reading() || !process.settled()) {
      if (runCtx.Err()) return contextEnded();
      fds.clear();
      fds.push_back({runCtx.WaitFd(), POLLIN, 0});
      fds.push_back({tick.get(), POLLIN, 0});
      fds.push_back({reading() ? out.get() : -1, POLLIN, 0});
      process.addPollFds(fds);
      if (::poll(fds.data(), fds.size(), pollTimeout(giveUpAt, Clock::now())) < 0 &&
          errno != EINTR) {
        // Polling valid descriptors cannot fail but for resources; without
        // it nothing can be supervised, so the agent process is ended.
        record(lastError());
        runCtx.Cancel();
        continue;
      }
      const auto now = Clock::now();
      bool stepped = process.service(fds);
      if (!process.settled() && graceRanOut(now)) {
        // A process that the agent left behind holds its standard input or
        // standard error.
        process.giveUp();
        stepped = true;
      }
      // Each step starts the grace of what may outlast it: standard input and
      // error that of the exit, standard output that of the settling.
      if (stepped) giveUpAt = now + protocol::kGracePeriod;
      // The context's end comes before anything else that is ready with it.
      if (fds[0].revents != 0) continue;
      if (fds[1].revents != 0) onTick();
      if (reading() && fds[2].revents != 0) readOutput();
      if (reading() && graceRanOut(now)) {
        // The agent process has settled, yet its output goes on.
        out.reset();
        lines.stop(ReadEnd::OutputHeldOpen, take);
        readingEnded();
      }
    }
    // A line refused because the run context had ended ends the reading
    // too; the context's end then decides the run, as it does above.
    if (runCtx.Err()) return contextEnded();
    if (failure) return failure;
    if (process.failed()) return ErrAdapterExited;
    return heartbeat();
  }

 private:
  bool reading() const { return !lines.ended(); }

  bool graceRanOut(Clock::time_point now) const { return giveUpAt && now >= *giveUpAt; }

  void record(std::error_code ec) {
    if (!failure) failure = ec;
  }

  // The run context has ended: its failure recorded, the read end closed,
  // the cancellation, and the end of the run once the agent process has
  // settled.
  [[nodiscard]] std::error_code contextEnded() {
    record(runCtx.Err());
    out.reset();
    // Running or a zombie, the agent process still owns its ids, so its whole
    // tree ends here, whatever holds its standard input or error. An exit
    // noted already keeps the grace that it started.
    process.endTree();
    if (!process.exited()) giveUpAt = Clock::now() + protocol::kGracePeriod;
    while (!process.settled()) {
      fds.clear();
      process.addPollFds(fds);
      if (::poll(fds.data(), fds.size(), pollTimeout(giveUpAt, Clock::now())) < 0 &&
          errno != EINTR) {
        // Without poll, the cancellation's grace cannot be waited for.
        process.giveUp();
        process.waitForExit();
        break;
      }
      const auto now = Clock::now();
      process.service(fds);
      if (graceRanOut(now)) {
        process.giveUp();
        // Only the exit is awaited now, which the pidfd reports: a past
        // instant would make the loop spin.
        giveUpAt.reset();
      }
    }
    return failure;
  }

  void onTick() {
    std::uint64_t expirations = 0;
    // Read only to re-arm the readiness; the count does not matter.
    [[maybe_unused]] const ssize_t n = ::read(tick.get(), &expirations, sizeof expirations);
    if (failure) return;
    if (auto ec = heartbeat()) {
      record(ec);
      runCtx.Cancel();
    }
  }

  // Read steps on what the pipe holds, at most a full line buffer's worth
  // per pass, so that ticks and the context's end are not kept waiting.
  void readOutput() {
    std::size_t got = 0;
    while (reading() && !failure && got < protocol::kMaxOutputLine) {
      const std::size_t n = lines.step(readPipe, take);
      if (!reading()) {
        readingEnded();
        return;
      }
      if (n == 0) return;
      got += n;
    }
  }

  // The reading has ended: any end but the output's own, or a refused line
  // (whose reason stands), breaks the protocol, unless a failure is recorded
  // already.
  void readingEnded() {
    const ReadEnd why = *lines.ended();
    if (why == ReadEnd::EndOfInput || why == ReadEnd::Refused || failure) return;
    if (observer != nullptr) observer->OutputStopped(stopped(why, lines.readFailure()));
    breach();
  }

  static Violation stopped(ReadEnd why, std::error_code readError) {
    switch (why) {
      case ReadEnd::LineTooLong:
        return {.failure = ErrInvalid,
                .rule = Rule::LineTooLong,
                .wanted = std::to_string(protocol::kMaxOutputLine)};
      case ReadEnd::OutputTooLarge:
        return {.failure = ErrInvalid,
                .rule = Rule::OutputTooLarge,
                .wanted = std::to_string(protocol::kOutputLimit)};
      case ReadEnd::OutputHeldOpen:
        return {.failure = ErrInvalid, .rule = Rule::OutputHeldOpen};
      default:
        return {.failure = ErrInvalid, .rule = Rule::ReadFailed, .found = readError.message()};
    }
  }

  // One line handed over as an item; false refuses it, which ends the
  // reading: the line broke the protocol, or the run is over.
  bool offer(std::string_view line) {
    if (line.empty()) {
      if (observer != nullptr) observer->OutputLine(line, {});
      return true;
    }
    // A recorded failure has cancelled the run context: nothing more is
    // handed over, and the loop handles the context's end next. An end from
    // outside (deadline, STOP or a lease end through the parent) is looked
    // for before every output too: each emit may save and deliver, so a
    // burst of lines read in one piece would otherwise keep the agent
    // running, and its outputs accepted, long past the end.
    if (failure || runCtx.Err()) return false;
    Violation verdict = ReadOutputLine(line, output);
    // The last piece of an output cut off by a limit or a failure: what
    // broke is what cut it, not the JSON of a line the agent never ended.
    const std::optional<ReadEnd> end = lines.ended();
    if (verdict && end && *end != ReadEnd::EndOfInput) verdict = stopped(*end, lines.readFailure());
    if (observer != nullptr) observer->OutputLine(line, verdict);
    if (verdict) {
      breach();
      return false;
    }
    if (auto ec = emit(output)) {
      record(ec);
      runCtx.Cancel();
    }
    return true;
  }

  // The output broke the protocol: its failure stands in place of any
  // failure recorded before.
  void breach() {
    runCtx.Cancel();
    failure = ErrInvalid;
  }

  const Context& runCtx;
  AgentProcess& process;
  Fd out;
  Fd tick;
  const Heartbeat& heartbeat;
  const Emit& emit;
  RunObserver* observer;

  std::vector<pollfd> fds;  // kept between passes to spare an allocation each
  std::error_code failure;
  // When the loop stops waiting for what has outlasted the grace; see the
  // comment at the top.
  std::optional<Clock::time_point> giveUpAt;

  LineSplitter lines;  // its end is the reading's end
  const LineSplitter::Read readPipe = [this](std::span<char> room) -> Result<std::size_t> {
    const ssize_t n = ::read(out.get(), room.data(), room.size());
    if (n < 0) return fail(lastError());
    return static_cast<std::size_t>(n);
  };
  const LineSplitter::Take take = [this](std::string_view line) { return offer(line); };
  Output output;  // each line's, read over the last one's to reuse its room
};

// On every way out of Run once the run context exists, the run context is
// cancelled, so that nothing derived from it outlives the run. Declared
// before the descriptors, so it runs after they have closed.
struct CancelOnExit {
  const Context& ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

}  // namespace

std::error_code ProcessAdapter::Run(const Context& ctx, const Assignment& assignment,
                                    const Heartbeat& heartbeat, const Emit& emit) {
  if (auto ec = Config.Validate()) return ec;
  if (auto ec = heartbeat()) return ec;
  auto line = AgentInputLine(assignment);
  if (!line) return line.error();

  const Context runCtx = Context::WithTimeout(ctx, std::chrono::seconds(Config.TimeoutSeconds));
  CancelOnExit cancelOnExit{runCtx};

  // The agent is started by its path, without a shell, in the resolved
  // workspace, with nothing of the connector's environment.
  auto dir = canonicalPath(Config.Workspace);
  if (!dir) return dir.error();
  Command command;
  command.Program = Config.Executable;
  command.Argv.push_back(Config.Executable);
  command.Argv.insert(command.Argv.end(), Config.Arguments.begin(), Config.Arguments.end());
  command.Env = kAgentEnv;
  command.Dir = std::move(*dir);

  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return lastError();
  Fd outRead(outPipe[0]);
  Fd outWrite(outPipe[1]);
  // Our end only, so that the loop can empty the pipe without blocking; the
  // agent's end is a separate open file and stays blocking.
  if (::fcntl(outRead.get(), F_SETFL, O_NONBLOCK) != 0) return lastError();
  // Made before the start, so that its failure leaves no agent process behind.
  Fd tick(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!tick) return lastError();

  // A run whose context has ended already (a stop the user requested
  // meanwhile) starts no agent only to kill it.
  if (auto ec = runCtx.Err()) return ec;
  ignoreBrokenPipe();
  AgentProcess process(observer);
  if (auto ec = process.start(command, outWrite.get(), std::move(*line))) return ec;
  // Only the agent and what it starts hold the write end now, so the read
  // end sees end of file once they have all closed it.
  outWrite.reset();

  itimerspec period{};
  period.it_interval.tv_nsec = std::chrono::nanoseconds(protocol::kTickInterval).count();
  period.it_value = period.it_interval;
  if (::timerfd_settime(tick.get(), 0, &period, nullptr) != 0) return lastError();

  Supervision supervision(runCtx, process, std::move(outRead), std::move(tick), heartbeat, emit,
                          observer);
  const std::error_code result = supervision.run();
  process.finish(static_cast<bool>(result));
  return result;
}

}  // namespace connector
