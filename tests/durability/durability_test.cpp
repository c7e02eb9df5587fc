// Every crash point and every I/O error of a whole run, for real: strace
// starts the executable and, in turn for every n, ends it with SIGKILL at the
// n-th call of each durable step (openat, write, fsync, renameat, mkdirat), or makes
// that call fail with EIO (and a write with ENOSPC; a close with EIO too),
// until n passes the number of such calls a run makes. The user's stop
// signals come the same way, at the n-th fsync: SIGTERM once, SIGTERM at the
// n-th and the next (the user insists), and SIGHUP at both (one hang-up).
// After each run the agent's process group is ended and the same command
// runs again on the same files; the state on disk is then checked against
// what the journal and the relay promise, and no event file is delivered
// twice. The traces of the runs without a fault also show the order of the
// durable steps; those of a stop signal that the agent's whole tree ended
// before the next durable step.
//
// Only the connector's own process is traced (no -f): it does all its work on
// one thread, and the agent's calls are not the connector's steps. The agents
// are small shell scripts under /bin/sh; "demo" uses the built-in fixture agent.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/run.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "testutil.hpp"

namespace {

using connector::Event;
using connector::Record;

using testutil::kDemoSuccess;
using testutil::kLocalSuccess;
const std::string kFailureLine = cli::kFailureLine;

constexpr const char* kTraced =
    "openat,write,fsync,close,renameat,mkdirat,clone,clone3,vfork,fork,kill,wait4";
constexpr int kKilledStatus = 128 + SIGKILL;

// ---------------------------------------------------------------------------
// Reading strace's output (-xx -y): every string and every path of a
// descriptor is written as \xHH escapes, so commas and quotes inside them
// never confuse the split.

struct Call {
  std::string name;
  std::vector<std::string> args;  // strings and descriptor paths decoded; other words as written
  std::optional<long long> result;
  std::string resultPath;  // the path of a descriptor returned
  bool injected = false;
  std::string raw;
};

std::string decodeEscaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One argument: a string gives its bytes, "5</path>" gives the path.
std::string decodeArg(std::string_view token) {
  if (!token.empty() && token.front() == '"') {
    const std::size_t close = token.find('"', 1);
    return decodeEscaped(token.substr(1, close - 1));
  }
  const std::size_t open = token.find('<');
  if (open != std::string_view::npos && token.back() == '>') {
    return decodeEscaped(token.substr(open + 1, token.size() - open - 2));
  }
  return std::string(token);
}

std::optional<Call> parseLine(const std::string& line) {
  if (line.empty() || line[0] < 'a' || line[0] > 'z') return std::nullopt;
  Call call;
  call.raw = line;
  const std::size_t paren = line.find('(');
  if (paren == std::string::npos) return std::nullopt;
  call.name = line.substr(0, paren);
  int depth = 0;
  bool quoted = false;
  std::size_t start = paren + 1, i = paren + 1;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (depth == 0 && c == ')') break;
    if (depth == 0 && c == ',' && i + 1 < line.size() && line[i + 1] == ' ') {
      call.args.push_back(decodeArg(std::string_view(line).substr(start, i - start)));
      start = i + 2;
    }
  }
  if (i > start) call.args.push_back(decodeArg(std::string_view(line).substr(start, i - start)));
  const std::size_t eq = line.find(" = ", i);
  if (eq != std::string::npos) {
    std::size_t pos = eq + 3;
    // "?" stands for a result the call never returned.
    if (pos < line.size() &&
        (line[pos] == '-' || std::isdigit(static_cast<unsigned char>(line[pos])))) {
      call.result = std::stoll(line.substr(pos));
    }
    const std::size_t lt = line.find('<', pos);
    const std::size_t space = line.find(' ', pos);
    if (lt != std::string::npos && (space == std::string::npos || lt < space)) {
      call.resultPath = decodeEscaped(line.substr(lt + 1, line.find('>', lt) - lt - 1));
    }
  }
  call.injected = line.find("(INJECTED)") != std::string::npos;
  return call;
}

struct Trace {
  std::vector<Call> calls;
  bool killed = false;
  bool injected = false;
  std::vector<pid_t> started;  // processes the connector created: its agents
  // For each agent, the index of the call that started it and of the one
  // that collected its exit.
  std::map<pid_t, std::size_t> startedAt, collectedAt;
  // For each signal that strace injected, the index of the call after it.
  std::vector<std::size_t> signalledAt;
};

Trace readTrace(const std::string& path) {
  Trace trace;
  std::istringstream in(testutil::readFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("+++ killed by SIGKILL", 0) == 0) trace.killed = true;
    // A signal that strace injects comes from the kernel; one the program
    // raises itself does not.
    if (line.rfind("--- SIG", 0) == 0 && line.find("si_code=SI_KERNEL") != std::string::npos) {
      trace.injected = true;
      trace.signalledAt.push_back(trace.calls.size());
    }
    auto call = parseLine(line);
    if (!call) continue;
    trace.injected = trace.injected || call->injected;
    const bool creates = call->name == "clone" || call->name == "clone3" || call->name == "vfork" ||
                         call->name == "fork";
    if (creates && call->result && *call->result > 0 &&
        line.find("CLONE_THREAD") == std::string::npos) {
      trace.started.push_back(static_cast<pid_t>(*call->result));
      trace.startedAt[static_cast<pid_t>(*call->result)] = trace.calls.size();
    }
    if (call->name == "wait4" && call->result && *call->result > 0) {
      trace.collectedAt.emplace(static_cast<pid_t>(*call->result), trace.calls.size());
    }
    trace.calls.push_back(std::move(*call));
  }
  return trace;
}

// The path that the directory argument `at` and the name after it give
// together: "5</dir>", "name" is "/dir/name"; an absolute name stands alone.
std::string atPath(const Call& call, std::size_t at) {
  const std::string& name = call.args.at(at + 1);
  return name.starts_with("/") ? name : call.args.at(at) + "/" + name;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string dirName(const std::string& path) { return path.substr(0, path.rfind('/')); }
bool isPending(const std::string& path) { return baseName(path).rfind(".pending-", 0) == 0; }
bool isRecordFile(const std::string& path) {
  return dirName(path).ends_with("/private-state") && baseName(path).size() == 69 &&
         baseName(path).ends_with(".json");
}
std::optional<std::int64_t> eventSequence(const std::string& path) {
  const std::string name = baseName(path);
  if (!dirName(path).ends_with("/fixture-relay") || name.rfind("event-", 0) != 0) return {};
  return std::stoll(name.substr(6));
}

// ---------------------------------------------------------------------------
// The state a run leaves.

struct State {
  std::optional<Record> record;
  std::map<std::int64_t, std::string> eventFiles;  // sequence → bytes
  bool stop = false;
};

// Reads the state directory; every record file must load through the journal
// and every event file must be the record's event of its sequence.
State readState(const std::string& stateDir) {
  State state;
  const std::string journalDir = stateDir + "/private-state";
  const std::string relayDir = stateDir + "/fixture-relay";
  std::vector<std::string> recordFiles;
  if (std::filesystem::is_directory(journalDir)) {
    for (const auto& name : testutil::entries(journalDir)) {
      if (name == "connector.lock" || isPending("/" + name)) continue;
      EXPECT_TRUE(isRecordFile(journalDir + "/" + name)) << "unexpected file " << name;
      recordFiles.push_back(journalDir + "/" + name);
    }
  }
  EXPECT_LE(recordFiles.size(), 1u);
  if (!recordFiles.empty()) {
    Record named;
    EXPECT_EQ(connector::DecodeStrict(testutil::readFile(recordFiles[0]), named), std::error_code())
        << "record file does not read";
    auto journal = connector::OpenJournal(journalDir);
    EXPECT_TRUE(journal.has_value()) << "journal does not open";
    if (journal) {
      auto loaded = journal->Load(named.Assignment);
      EXPECT_TRUE(loaded && loaded->has_value()) << "record file does not load";
      if (loaded && loaded->has_value()) state.record = **loaded;
      [[maybe_unused]] const auto closed = journal->Close();
    }
  }
  if (std::filesystem::is_directory(relayDir)) {
    for (const auto& name : testutil::entries(relayDir)) {
      if (name == "STOP") {
        state.stop = true;
        continue;
      }
      if (isPending("/" + name)) continue;
      const auto sequence = eventSequence(relayDir + "/" + name);
      EXPECT_TRUE(sequence.has_value()) << "unexpected file " << name;
      if (sequence) state.eventFiles[*sequence] = testutil::readFile(relayDir + "/" + name);
    }
  }
  // Every delivered event is the record's event of that sequence, in its JSON form.
  for (const auto& [sequence, bytes] : state.eventFiles) {
    Event held;
    EXPECT_EQ(connector::DecodeStrict(bytes, held), std::error_code()) << "event " << sequence;
    EXPECT_EQ(connector::ToJSON(held).value_or(""), bytes) << "event " << sequence;
    EXPECT_TRUE(state.record && sequence >= 1 &&
                sequence <= static_cast<std::int64_t>(state.record->Events.size()) &&
                state.record->Events[static_cast<std::size_t>(sequence - 1)] == held)
        << "event file " << sequence << " differs from the record";
  }
  // What the record counts as delivered is with the relay.
  if (state.record) {
    for (std::int64_t s = 1; s <= state.record->DeliveredCount; ++s) {
      EXPECT_TRUE(state.eventFiles.count(s)) << "delivered event " << s << " has no file";
    }
  }
  return state;
}

bool isTerminal(const Event& e) { return e.Kind == "RESULT" || e.Kind == "QUESTION"; }

// ---------------------------------------------------------------------------
// The order of durable steps in a trace of a run without a fault.

// `onDisk` is the record that the run found saved when it started.
void checkOrder(const Trace& trace, const std::optional<Record>& onDisk) {
  const auto& calls = trace.calls;
  std::map<std::string, std::string> written;  // pending path → bytes
  std::optional<Record> saved = onDisk;        // the record as last made durable
  std::optional<std::size_t> ackDurable;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    // A temporary file is only ever created, never opened to be read.
    if (c.name == "openat" && c.args.size() >= 3 && isPending(c.args[1])) {
      EXPECT_NE(c.args[2].find("O_CREAT"), std::string::npos) << c.raw;
      EXPECT_NE(c.args[2].find("O_EXCL"), std::string::npos) << c.raw;
    }
    if (c.name == "mkdirat" && c.result == 0) {
      // A new directory is flushed into its parent before the next durable step.
      const std::string made = atPath(c, 0);
      bool synced = false;
      for (std::size_t j = i + 1; j < calls.size() && !synced; ++j) {
        if (calls[j].name == "fsync") {
          EXPECT_EQ(calls[j].args[0], dirName(made)) << "after " << made;
          synced = true;
        }
        if (calls[j].name == "renameat" || calls[j].name == "mkdirat") break;
      }
      EXPECT_TRUE(synced) << "new directory " << made << " not flushed into its parent";
    }
    if (c.name != "renameat") continue;
    const std::string from = atPath(c, 0);
    const std::string to = atPath(c, 2);
    EXPECT_TRUE(isPending(from)) << "a rename from a file that is not temporary: " << from;
    EXPECT_EQ(c.result, 0);
    // Backwards from the rename: close, fsync, the writes, the exclusive creation.
    std::size_t j = i;
    auto previousOn = [&](const std::string& path) -> const Call* {
      while (j-- > 0) {
        const Call& p = calls[j];
        if ((p.name == "write" || p.name == "fsync" || p.name == "close") && p.args[0] == path) {
          return &p;
        }
        if (p.name == "openat" && p.resultPath == path) return &p;
      }
      return nullptr;
    };
    const Call* step = previousOn(from);
    ASSERT_TRUE(step && step->name == "close") << "no close before renaming " << from;
    step = previousOn(from);
    ASSERT_TRUE(step && step->name == "fsync") << "no fsync before closing " << from;
    std::string data;
    for (step = previousOn(from); step && step->name == "write"; step = previousOn(from)) {
      data.insert(0, step->args[1]);
    }
    ASSERT_TRUE(step && step->name == "openat") << "no creation of " << from;
    written[to] = data;
    // Then the directory's fsync, before any other durable step.
    bool synced = false;
    std::size_t k = i + 1;
    for (; k < calls.size() && !synced; ++k) {
      if (calls[k].name == "fsync") {
        EXPECT_EQ(calls[k].args[0], dirName(to)) << "after renaming to " << to;
        synced = true;
      }
      if (calls[k].name == "renameat" || calls[k].name == "mkdirat") break;
    }
    EXPECT_TRUE(synced) << "directory of " << to << " not flushed after the rename";
    if (isRecordFile(to)) {
      Record r;
      EXPECT_EQ(connector::DecodeStrict(data, r), std::error_code());
      saved = r;
    }
    if (const auto sequence = eventSequence(to)) {
      // Every event is saved before it is delivered; a terminal one only from "FINISHED".
      Event e;
      EXPECT_EQ(connector::DecodeStrict(data, e), std::error_code());
      const auto at = static_cast<std::size_t>(*sequence - 1);
      EXPECT_TRUE(saved && at < saved->Events.size() && saved->Events[at] == e)
          << "event " << *sequence << " delivered before it was saved";
      if (isTerminal(e)) {
        EXPECT_EQ(saved ? saved->Phase : "", "FINISHED");
      }
      if (*sequence == 1) ackDurable = k;
    }
  }
  // The acknowledgment is delivered, durably, before an agent starts.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    const bool creates = c.name == "clone" || c.name == "clone3" || c.name == "vfork";
    if (!creates || c.raw.find("CLONE_THREAD") != std::string::npos) continue;
    EXPECT_TRUE(ackDurable && *ackDurable <= i)
        << "an agent started before the acknowledgment was delivered";
  }
}

// A stop signal that comes while an agent runs ends the agent's tree from its
// handler, before the program takes its next durable step, whatever that
// step is: the group kill follows the signal at once in the trace.
void checkTreeEndsAtSignal(const Trace& trace) {
  const auto durable = [](const Call& c) {
    if (c.name == "openat") return c.args.size() < 2 || !c.args[1].starts_with("/proc/");
    return c.name == "write" || c.name == "fsync" || c.name == "renameat" || c.name == "mkdirat";
  };
  for (const std::size_t at : trace.signalledAt) {
    for (const auto& [agent, started] : trace.startedAt) {
      const auto collected = trace.collectedAt.find(agent);
      if (started >= at || (collected != trace.collectedAt.end() && collected->second < at))
        continue;
      bool ended = false;
      for (std::size_t i = at; i < trace.calls.size() && !durable(trace.calls[i]); ++i) {
        const Call& c = trace.calls[i];
        ended = ended || (c.name == "kill" && c.args.size() == 2 &&
                          c.args[0] == std::to_string(-agent) && c.args[1] == "SIGKILL");
      }
      EXPECT_TRUE(ended) << "no group kill of agent " << agent << " after the signal before call "
                         << at;
    }
  }
}

// The relay's event files that the run renamed into place.
std::vector<std::int64_t> deliveredIn(const Trace& trace) {
  std::vector<std::int64_t> sequences;
  for (const Call& c : trace.calls) {
    if (c.name != "renameat" || c.result != 0 || c.args.size() < 4) continue;
    if (const auto sequence = eventSequence(atPath(c, 2))) sequences.push_back(*sequence);
  }
  return sequences;
}

// ---------------------------------------------------------------------------

enum class Kind { Demo, LocalTest };

// Which faults a scenario is run with at every point.
enum class Faults {
  All,          // kills and failed calls at every durable step, and the stop signals
  StopSignals,  // the stop signals only: the connector's own steps are those of another scenario
};

struct Scenario {
  const char* name;
  Kind kind;
  std::string agent;  // the shell script of a local test; RELAY stands for the relay's folder
  bool finishes;      // whether a run without a fault ends "FINISHED"
  Faults faults = Faults::All;
};

class DurabilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An agent whose connector was killed is handed to this process, which
    // can then end and reap it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  struct Run {
    testutil::Outcome outcome;
    Trace trace;
    // Whether anything of an agent's tree was left once the connector had
    // ended: a process of an agent's group, or one running the marked sleep.
    bool treeLeft = false;
  };

  // Runs the executable under strace, then ends the process group of every
  // agent it started and reaps what is left.
  Run traced(const std::vector<std::string>& args, const std::string& inject) {
    const std::string tracePath = dir.path("trace-" + std::to_string(++traces));
    std::vector<std::string> argv = {
        CONNECTOR_TEST_STRACE,          "-o", tracePath, "-s", "1000000", "-xx", "-y", "-e",
        std::string("trace=") + kTraced};
    if (!inject.empty()) {
      argv.push_back("-e");
      argv.push_back("inject=" + inject);
    }
    argv.push_back("--");
    argv.push_back(testutil::connectorExe());
    argv.insert(argv.end(), args.begin(), args.end());
    Run run;
    run.outcome = testutil::runProgram(argv);
    run.trace = readTrace(tracePath);
    std::filesystem::remove(tracePath);
    // Zombies handed over are no part of a group any more once collected.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    run.treeLeft = !sleeper.running().empty();
    for (const pid_t pid : run.trace.started) {
      run.treeLeft = run.treeLeft || ::kill(-pid, 0) == 0;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    // What left the group: its parents have been killed just now, or the
    // connector that would have ended it was.
    for (int round = 0; round < 10 && !sleeper.running().empty(); ++round) {
      for (const pid_t pid : sleeper.running()) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Everything left is an agent or a process of its group, killed now; an
    // agent's exit hands its own children on to this process before it can
    // be reaped, so nothing that holds the owner lock outlives this loop.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return run;
  }

  // The files of one local test in `root`; returns the command's arguments.
  std::vector<std::string> prepareLocal(const std::string& root, const Scenario& s) {
    std::filesystem::create_directories(root + "/ws");
    std::string script = s.agent;
    for (std::size_t at; (at = script.find("RELAY")) != std::string::npos;) {
      script.replace(at, 5, root + "/state/fixture-relay");
    }
    for (std::size_t at; (at = script.find("MARKED")) != std::string::npos;) {
      script.replace(at, 6, sleeper.path());
    }
    testutil::writeFile(root + "/agent.sh", script, 0700);
    testutil::writeFile(root + "/config.json",
                        "{\"accountId\":\"acct\",\"deviceId\":\"dev\",\"agentId\":\"agent\","
                        "\"executable\":\"/bin/sh\",\"arguments\":[\"" +
                            root + "/agent.sh\"],\"workspace\":\"" + root +
                            "/ws\",\"timeoutSeconds\":10}");
    testutil::writeFile(
        root + "/job.json",
        "{\"jobId\":\"job-durable\",\"generation\":1,\"accountId\":\"acct\","
        "\"deviceId\":\"dev\",\"agentId\":\"agent\",\"leaseId\":\"lease\","
        "\"leaseExpiresAt\":\"2100-01-01T00:00:00Z\",\"taskTitle\":\"Durable\","
        "\"taskNotes\":\"\",\"instructions\":\"Run\",\"definitionOfDone\":\"Done\"}");
    return {"local-test", root + "/config.json", root + "/job.json", root + "/state"};
  }

  // The same job again on a demo's folder: a local test with the demo's
  // configuration and the assignment its record holds.
  std::vector<std::string> demoRerun(const std::string& root, const Record& record) {
    const std::string folder = root + "/demo";
    testutil::writeFile(root + "/config.json",
                        "{\"accountId\":\"local-demo-owner\",\"deviceId\":\"local-demo-computer\","
                        "\"agentId\":\"fixture-agent\",\"executable\":\"" +
                            testutil::connectorExe() +
                            "\",\"arguments\":[\"fixture-agent\"],\"workspace\":\"" + folder +
                            "\",\"timeoutSeconds\":10}");
    testutil::writeFile(root + "/job.json", connector::ToJSON(record.Assignment).value());
    return {"local-test", root + "/config.json", root + "/job.json", folder};
  }

  // One run with `inject` (empty: none), the runs after it, and every check.
  // `kills` for SIGKILL, `signal` for a stop signal that the injection sends.
  // Returns false once the injection no longer happens: n has passed the
  // number of such calls in a run.
  bool runCase(const Scenario& s, const std::string& inject, bool kills, int number,
               int signal = 0) {
    const std::string root = dir.path(std::string("run-") + std::to_string(number));
    std::filesystem::create_directories(root);
    const bool demo = s.kind == Kind::Demo;
    const std::string stateDir = demo ? root + "/demo" : root + "/state";
    const std::vector<std::string> args =
        demo ? std::vector<std::string>{"demo", stateDir} : prepareLocal(root, s);
    SCOPED_TRACE(std::string(s.name) + " with " + (inject.empty() ? "no fault" : inject) + " in " +
                 root);

    const Run first = traced(args, inject);
    if (!inject.empty() && !first.trace.killed && !first.trace.injected) {
      std::filesystem::remove_all(root);
      return false;
    }
    int starts = static_cast<int>(first.trace.started.size());
    const testutil::Outcome& out = first.outcome;
    // The one line the command prints is its last write; when that write is
    // the one that fails, the line is lost and the exit status alone tells.
    const bool lineLost = !first.trace.calls.empty() && first.trace.calls.back().injected &&
                          first.trace.calls.back().name == "write";
    const bool insisted = signal != 0 && signal != SIGHUP && first.trace.signalledAt.size() >= 2;
    if (kills) {
      EXPECT_EQ(out.status, kKilledStatus);
    } else if (insisted) {
      // Ended by the second signal at once, before any line.
      EXPECT_EQ(out.status, 128 + signal);
      EXPECT_EQ(out.out, "");
      EXPECT_EQ(out.err, "");
    } else if (signal != 0 && out.status == 128 + signal) {
      EXPECT_EQ(out.out, "");
      EXPECT_EQ(out.err, kFailureLine);
    } else if (out.status == 0) {
      EXPECT_EQ(out.out, lineLost ? "" : demo ? kDemoSuccess : kLocalSuccess);
      EXPECT_EQ(out.err, "");
    } else {
      EXPECT_EQ(out.status, 1);
      EXPECT_EQ(out.out, "");
      EXPECT_EQ(out.err, lineLost ? "" : kFailureLine);
    }
    if (inject.empty()) checkOrder(first.trace, std::nullopt);
    if (signal != 0) checkTreeEndsAtSignal(first.trace);
    if (!first.trace.killed) {
      EXPECT_FALSE(first.treeLeft) << "a process of the agent's tree outlived the connector";
    }
    std::map<std::int64_t, int> deliveries;
    for (const std::int64_t sequence : deliveredIn(first.trace)) ++deliveries[sequence];
    const State before = readState(stateDir);
    if (signal != 0 && !insisted) {
      // The outcome speaks for the work once the record is final and
      // delivered; the signal's only when it cut the work short.
      const bool done =
          before.record && before.record->Phase != "RUNNING" &&
          before.record->Phase != "INTERRUPTED" &&
          before.record->DeliveredCount == static_cast<std::int64_t>(before.record->Events.size());
      EXPECT_EQ(out.status, !done ? 128 + signal : before.record->Phase == "FINISHED" ? 0 : 1);
    }
    if (out.status == 0) {
      // Success is claimed only for a job that is finished and delivered.
      EXPECT_TRUE(before.record && before.record->Phase == "FINISHED" &&
                  before.record->DeliveredCount ==
                      static_cast<std::int64_t>(before.record->Events.size()));
    }
    if (inject.empty()) {
      EXPECT_EQ(out.status, s.finishes ? 0 : 1);
      EXPECT_EQ(starts, 1);
    }

    // Again with the same files; a STOP is lifted for a last run.
    if (!before.record) {
      // Nothing was saved, so nothing may have started or been delivered.
      EXPECT_EQ(starts, 0);
      EXPECT_TRUE(before.eventFiles.empty());
      if (demo) {
        std::filesystem::remove_all(root);
        return !HasFailure();
      }
    }
    const std::vector<std::string> again = demo ? demoRerun(root, *before.record) : args;
    Run second = traced(again, "");
    checkOrder(second.trace, before.record);
    starts += static_cast<int>(second.trace.started.size());
    for (const std::int64_t sequence : deliveredIn(second.trace)) ++deliveries[sequence];
    State after = readState(stateDir);
    if (after.stop) {
      EXPECT_EQ(second.outcome.status, 1);
      std::filesystem::remove(stateDir + "/fixture-relay/STOP");
      second = traced(again, "");
      checkOrder(second.trace, after.record);
      starts += static_cast<int>(second.trace.started.size());
      for (const std::int64_t sequence : deliveredIn(second.trace)) ++deliveries[sequence];
      after = readState(stateDir);
    }
    EXPECT_LE(starts, 1) << "the agent started more than once";
    for (const auto& [sequence, times] : deliveries) {
      EXPECT_EQ(times, 1) << "event " << sequence << " delivered " << times << " times";
    }

    // The job or its failure is complete, and nothing saved was lost or changed.
    EXPECT_TRUE(after.record.has_value());
    if (after.record) {
      const Record& r = *after.record;
      EXPECT_NE(r.Phase, "RUNNING");
      EXPECT_EQ(r.DeliveredCount, static_cast<std::int64_t>(r.Events.size()));
      EXPECT_EQ(second.outcome.status, r.Phase == "FINISHED" ? 0 : 1);
      EXPECT_EQ(second.outcome.err, r.Phase == "FINISHED" ? "" : kFailureLine);
      if (before.record) {
        const Record& b = *before.record;
        EXPECT_GE(r.DeliveredCount, b.DeliveredCount) << "the delivered count went back";
        std::vector<Event> kept = b.Events;
        if (b.Phase == "RUNNING") {
          std::erase_if(kept, isTerminal);
          EXPECT_EQ(r.Events.size(), kept.size() + 1);
          EXPECT_EQ(r.Phase, "INTERRUPTED");
        } else {
          EXPECT_EQ(r.Phase, b.Phase);
          EXPECT_EQ(r.Events.size(), kept.size());
        }
        for (std::size_t i = 0; i < kept.size() && i < r.Events.size(); ++i) {
          EXPECT_EQ(r.Events[i], kept[i]) << "saved event " << i + 1 << " changed";
        }
      }
    }
    for (const auto& [sequence, bytes] : before.eventFiles) {
      EXPECT_EQ(after.eventFiles[sequence], bytes) << "event file " << sequence << " changed";
    }
    if (!HasFailure()) std::filesystem::remove_all(root);
    return !HasFailure();
  }

  // The whole enumeration for one scenario.
  void enumerate(const Scenario& s) {
    int number = 0;
    ASSERT_TRUE(runCase(s, "", false, ++number));
    struct Fault {
      const char* call;
      const char* what;  // "signal=KILL" or "error=..."
    };
    const Fault faults[] = {
        {"openat", "signal=KILL"},   {"write", "signal=KILL"},   {"fsync", "signal=KILL"},
        {"renameat", "signal=KILL"}, {"mkdirat", "signal=KILL"}, {"openat", "error=EIO"},
        {"write", "error=EIO"},      {"write", "error=ENOSPC"},  {"fsync", "error=EIO"},
        {"close", "error=EIO"},      {"renameat", "error=EIO"},  {"mkdirat", "error=EIO"},
    };
    std::string summary;
    for (const Fault& f : faults) {
      if (s.faults != Faults::All) break;
      int n = 1;
      const bool kills = std::string(f.what) == "signal=KILL";
      while (runCase(s, std::string(f.call) + ":" + f.what + ":when=" + std::to_string(n), kills,
                     ++number)) {
        ++n;
      }
      if (HasFailure()) return;
      summary += " " + std::string(f.call) + "/" + (kills ? "KILL" : f.what + 6) + " " +
                 std::to_string(n - 1);
    }
    struct StopSignal {
      const char* name;
      int signal;
      bool twice;
    };
    const StopSignal stops[] = {
        {"TERM", SIGTERM, false}, {"TERM", SIGTERM, true}, {"HUP", SIGHUP, true}};
    for (const StopSignal& stop : stops) {
      int n = 1;
      const auto when = [&] {
        std::string text = std::to_string(n);
        if (stop.twice) text.append("..").append(std::to_string(n + 1));
        return text;
      };
      while (runCase(s, std::string("fsync:signal=") + stop.name + ":when=" + when(), false,
                     ++number, stop.signal)) {
        ++n;
      }
      if (HasFailure()) return;
      summary +=
          std::string(" fsync/") + stop.name + (stop.twice ? "x2 " : " ") + std::to_string(n - 1);
    }
    std::printf("%s, points enumerated:%s\n", s.name, summary.c_str());
  }

  testutil::TempDir dir{testutil::TempDir::Backing::Memory};
  // Run by helpers that leave the agent's group ("MARKED" in an agent).
  const testutil::MarkedSleep sleeper{dir};
  int traces = 0;
};

TEST_F(DurabilityTest, Demo) { enumerate({"demo", Kind::Demo, "", true}); }

TEST_F(DurabilityTest, AgentWithProgressAndResult) {
  enumerate({"progress and result", Kind::LocalTest,
             "read line\n"
             "echo '{\"kind\":\"PROGRESS\",\"text\":\"one\"}'\n"
             "echo '{\"kind\":\"PROGRESS\",\"text\":\"two\"}'\n"
             "echo '{\"kind\":\"PROGRESS\",\"text\":\"three\"}'\n"
             "echo '{\"kind\":\"RESULT\",\"text\":\"done\"}'\n",
             true});
}

TEST_F(DurabilityTest, AgentThatFails) {
  enumerate({"failing agent", Kind::LocalTest,
             "read line\n"
             "echo '{\"kind\":\"PROGRESS\",\"text\":\"trying\"}'\n"
             "exit 3\n",
             false});
}

TEST_F(DurabilityTest, AgentThatFailsLeavingAHelperOutOfItsGroup) {
  enumerate({"failing agent with a helper out of its group", Kind::LocalTest,
             "read line\n"
             "setsid sh -c ': >escaped; exec \"$0\" 60' MARKED </dev/null >/dev/null 2>&1 &\n"
             "until [ -e escaped ]; do sleep 0.01; done\n"
             "echo '{\"kind\":\"PROGRESS\",\"text\":\"one\"}'\n"
             "echo '{\"kind\":\"PROGRESS\",\"text\":\"two\"}'\n"
             "exit 3\n",
             false, Faults::StopSignals});
}

TEST_F(DurabilityTest, AgentStoppedBySTOP) {
  // The agent puts up STOP once its progress has reached the relay, and then
  // waits to be ended by the connector's next heartbeat.
  enumerate({"agent stopped by STOP", Kind::LocalTest,
             "read line\n"
             "echo '{\"kind\":\"PROGRESS\",\"text\":\"before the stop\"}'\n"
             "while [ ! -e RELAY/event-2.json ]; do sleep 0.01; done\n"
             ": > RELAY/STOP\n"
             "exec sleep 30\n",
             false});
}

}  // namespace
