#!/usr/bin/env bash
# Writes cmake/start-up-order.txt: the functions that a start of
# vantorin-connect calls, in the order of their first call, for lld to place
# together at the head of the code (see CMakeLists.txt). Each run of the
# executable is watched by a small ptrace tracer with a breakpoint at every
# function's entry, removed at its first hit; an agent's start, before its
# exec, is watched too. The runs: version, status, the banner, the fixture
# agent, a demo, and a local test with the fixture agent as its agent.
#
#   scripts/start-up-order.sh [CONNECTOR]
#
# CONNECTOR defaults to build/bench/vantorin-connect (the bench preset). Run
# it again when the start-up path changes: a function missing from the list
# only costs memory at start, never correctness.
set -euo pipefail
cd "$(dirname "$0")/.."

exe=$(realpath "${1:-build/bench/vantorin-connect}")
[[ -x $exe ]] || { echo "no executable at $exe (build the bench preset first)" >&2; exit 2; }
out=cmake/start-up-order.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/tracer" -x c - <<'C'
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

/* tracer SYMBOLS EXECUTABLE ARG...: SYMBOLS holds "offset name" lines, the
   functions of EXECUTABLE by their offset from its load address. Prints the
   names of those it calls, each once, in the order of their first call. */
struct fn {
  unsigned long off;
  char* name;
  unsigned char byte;
  int armed;
};
static struct fn* fns;
static size_t count;

static int byOffset(const void* a, const void* b) {
  const struct fn *x = a, *y = b;
  return x->off < y->off ? -1 : x->off > y->off;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  FILE* in = fopen(argv[1], "r");
  if (!in) return 2;
  size_t capacity = 0;
  unsigned long off;
  char* name;
  while (fscanf(in, "%lx %ms", &off, &name) == 2) {
    if (count == capacity) fns = realloc(fns, (capacity = capacity * 2 + 1024) * sizeof *fns);
    fns[count++] = (struct fn){off, name, 0, 0};
  }
  fclose(in);
  qsort(fns, count, sizeof *fns, byOffset);

  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 1;
  char path[64], line[4096];
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  FILE* maps = fopen(path, "r");
  unsigned long base = 0;
  while (maps && fgets(line, sizeof line, maps)) {
    if (strstr(line, argv[2])) {
      sscanf(line, "%lx", &base);
      break;
    }
  }
  if (maps) fclose(maps);
  if (base == 0) return 1;
  // One breakpoint per address: the first of the names there stands for all.
  for (size_t i = 0; i < count; i++) {
    if (i > 0 && fns[i].off == fns[i - 1].off) continue;
    errno = 0;
    const long word = ptrace(PTRACE_PEEKTEXT, pid, base + fns[i].off, 0);
    if (errno) continue;
    fns[i].byte = (unsigned char)word;
    fns[i].armed = 1;
    ptrace(PTRACE_POKETEXT, pid, base + fns[i].off, (word & ~0xffL) | 0xcc);
  }
  // The agent's start shares the memory, breakpoints included, until its exec.
  ptrace(PTRACE_SETOPTIONS, pid, 0,
         PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC);
  ptrace(PTRACE_CONT, pid, 0, 0);
  int result = 1;
  for (;;) {
    const pid_t p = waitpid(-1, &status, __WALL);
    if (p < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (p == pid) result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
      continue;
    }
    const int sig = WSTOPSIG(status), event = status >> 16;
    if (event == PTRACE_EVENT_EXEC && p != pid) {
      ptrace(PTRACE_DETACH, p, 0, 0);
      continue;
    }
    if (event || sig == SIGSTOP) {
      ptrace(PTRACE_CONT, p, 0, 0);
      continue;
    }
    if (sig == SIGTRAP) {
      struct user_regs_struct regs;
      ptrace(PTRACE_GETREGS, p, 0, &regs);
      struct fn key = {.off = regs.rip - 1 - base};
      struct fn* f = bsearch(&key, fns, count, sizeof *fns, byOffset);
      while (f && f > fns && f[-1].off == f->off) f--;
      if (f && f->armed) {
        f->armed = 0;
        const long word = ptrace(PTRACE_PEEKTEXT, p, base + f->off, 0);
        ptrace(PTRACE_POKETEXT, p, base + f->off, (word & ~0xffL) | f->byte);
        regs.rip -= 1;
        ptrace(PTRACE_SETREGS, p, 0, &regs);
        // Every name: lld orders by the name it sees, an IFUNC's resolver
        // by the function's name.
        for (struct fn* g = f; g < fns + count && g->off == f->off; g++) printf("%s\n", g->name);
        ptrace(PTRACE_CONT, p, 0, 0);
        continue;
      }
      ptrace(PTRACE_CONT, p, 0, 0);
      continue;
    }
    ptrace(PTRACE_CONT, p, 0, sig);
  }
  return result;
}
C

nm "$exe" | awk '$2 ~ /^[tTwWiI]$/ {print $1, $3}' >"$work/functions"
printf '%s\n' '{"jobId":"0123456789abcdef0123456789abcdef","generation":1,"taskTitle":"t","taskNotes":"","instructions":"i","definitionOfDone":"d"}' \
  >"$work/input.json"
mkdir -m 0700 "$work/workspace"
cat >"$work/config.json" <<JSON
{"accountId":"a","deviceId":"d","agentId":"g","executable":"$exe","arguments":["fixture-agent"],
 "workspace":"$work/workspace","timeoutSeconds":60}
JSON
cat >"$work/job.json" <<JSON
{"jobId":"j","generation":1,"accountId":"a","deviceId":"d","agentId":"g","leaseId":"l",
 "leaseExpiresAt":"$(date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%SZ)","taskTitle":"t","taskNotes":"",
 "instructions":"i","definitionOfDone":"d"}
JSON
{
  "$work/tracer" "$work/functions" "$exe" version
  "$work/tracer" "$work/functions" "$exe" status
  "$work/tracer" "$work/functions" "$exe"
  "$work/tracer" "$work/functions" "$exe" fixture-agent <"$work/input.json"
  "$work/tracer" "$work/functions" "$exe" demo "$work/demo"
  "$work/tracer" "$work/functions" "$exe" local-test "$work/config.json" "$work/job.json" "$work/state"
} >"$work/calls"
# The runs' own output is mixed in: keep the names of functions only.
awk 'NR == FNR { known[$2] = 1; next } known[$1] && !seen[$1]++' "$work/functions" "$work/calls" >"$out"
echo "$out: $(wc -l <"$out") functions"
