// The adapter's cost on the largest output an agent may write: 1,000,000
// bytes of 100-byte "PROGRESS" lines from an agent that cats a prepared file.
// The baseline reads the same agent's output through a bare read loop, so the
// ratio of the two shows what line splitting, strict reading, validation and
// supervision add. Before the benchmarks, one run's effect on the peak
// resident memory of the process is printed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adapter/process_adapter.hpp"
#include "records/json.hpp"
#include "sample_values.hpp"

namespace {

using connector::Context;

constexpr std::size_t kOutputBytes = 1000000;
constexpr std::size_t kLineBytes = 100;

std::string gDir;    // the benchmark's temporary directory
std::string gAgent;  // the agent script

void writeAll(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

void prepare() {
  std::string pattern = "/tmp/adapter-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  gDir = pattern;
  std::filesystem::create_directory(gDir + "/ws");
  // Written in small pieces, so that preparing raises the peak memory less
  // than the run that is measured after it.
  const std::string frame = R"({"kind":"PROGRESS","text":""})";
  const std::string line =
      R"({"kind":"PROGRESS","text":")" + std::string(kLineBytes - 1 - frame.size(), 'x') + "\"}\n";
  std::string piece;
  for (std::size_t i = 0; i < 100; ++i) piece += line;
  const int fd = ::open((gDir + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (std::size_t written = 0; written < kOutputBytes; written += piece.size()) {
    if (fd < 0 || ::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
      std::perror("output");
      std::exit(1);
    }
  }
  ::close(fd);
  gAgent = gDir + "/agent.sh";
  writeAll(gAgent, "#!/bin/sh\nexec cat " + gDir + "/output\n", 0755);
}

connector::Config config() {
  connector::Config c;
  c.AccountID = "account";
  c.DeviceID = "device";
  c.AgentID = "agent";
  c.Executable = gAgent;
  c.Workspace = gDir + "/ws";
  c.TimeoutSeconds = 60;
  return c;
}

connector::Assignment assignment() { return connector::samples::sampleAssignment(); }

// One adapter run; returns the number of outputs handed over.
std::size_t adapterRun(connector::ProcessAdapter& adapter, const connector::Assignment& job) {
  std::size_t outputs = 0;
  const auto ec = adapter.Run(
      Context::Background(), job, [] { return std::error_code(); },
      [&outputs](const connector::Output&) {
        ++outputs;
        return std::error_code();
      });
  if (ec) {
    std::fprintf(stderr, "adapter run failed: %s\n", ec.message().c_str());
    std::exit(1);
  }
  return outputs;
}

void BM_AdapterRun(benchmark::State& state) {
  connector::ProcessAdapter adapter(config());
  const auto job = assignment();
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapterRun(adapter, job));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_AdapterRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same agent, its output read by a plain loop into a 64 KiB buffer.
void BM_BareReadLoop(benchmark::State& state) {
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {gAgent.data(), nullptr};
    char env0[] = "PATH=/usr/bin:/bin";
    char* envp[] = {env0, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, gAgent.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) != 0;) {
      if (n > 0) total += static_cast<std::size_t>(n);
      if (n < 0 && errno != EINTR) break;
    }
    ::close(out[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    if (rc != 0 || total != kOutputBytes) state.SkipWithError("bare read failed");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_BareReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// What strict reading and the output rule alone cost for the same lines, in
// memory: the part of the adapter's time that is not supervision.
void BM_DecodeLinesOnly(benchmark::State& state) {
  const std::string frame = R"({"kind":"PROGRESS","text":""})";
  const std::string line =
      R"({"kind":"PROGRESS","text":")" + std::string(kLineBytes - 1 - frame.size(), 'x') + "\"}";
  for (auto _ : state) {
    std::size_t good = 0;
    for (std::size_t i = 0; i < kOutputBytes / kLineBytes; ++i) {
      connector::Output output;
      if (!connector::DecodeStrict(line, output) && !output.Validate()) ++good;
    }
    benchmark::DoNotOptimize(good);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_DecodeLinesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  prepare();
  {
    connector::ProcessAdapter adapter(config());
    const auto job = assignment();
    const long before = peakKiB();
    const std::size_t outputs = adapterRun(adapter, job);
    const long after = peakKiB();
    std::printf("one adapter run: %zu outputs, peak resident memory raised by %ld KiB\n", outputs,
                after - before);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
  return 0;
}
