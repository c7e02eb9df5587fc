// The cost of starting an agent: spawnProcess, which starts the child with
// clone(CLONE_VM | CLONE_VFORK) and its own steps, against glibc's
// posix_spawn given the same settings (process group, working directory,
// descriptors 0 to 2, signal defaults and mask). Each iteration starts
// /bin/true and waits for it, so the program's own start and exit are in
// both figures alike; the difference is the start path.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/spawn.hpp"

namespace {

const connector::Command kCommand{
    "/bin/true", {"/bin/true"}, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, "/"};

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fputs("the agent failed\n", stderr);
    std::exit(1);
  }
}

// Descriptors 0 to 2 for the child, as the adapter passes them: pipes.
struct Streams {
  int in[2], out[2], err[2];
  Streams() {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::exit(1);
    }
  }
  ~Streams() {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
  }
};

void BM_PosixSpawn(benchmark::State& state) {
  const Streams streams;
  std::vector<char*> argv{const_cast<char*>("/bin/true"), nullptr};
  std::vector<char*> envp;
  for (const auto& e : kCommand.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (auto _ : state) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addchdir_np(&actions, kCommand.Dir.c_str());
    posix_spawn_file_actions_adddup2(&actions, streams.in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, streams.out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, streams.err[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/true", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    reap(pid);
  }
}
BENCHMARK(BM_PosixSpawn)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

void BM_SpawnProcess(benchmark::State& state) {
  const Streams streams;
  for (auto _ : state) {
    auto pid = connector::spawnProcess(kCommand, streams.in[0], streams.out[1], streams.err[1]);
    if (!pid) {
      state.SkipWithError("spawnProcess failed");
      return;
    }
    reap(*pid);
  }
}
BENCHMARK(BM_SpawnProcess)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
