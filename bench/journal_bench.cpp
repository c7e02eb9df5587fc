// The cost of saving a job record against the least that a durable replace of
// the same bytes costs: a temporary file written, flushed, closed and renamed,
// then its directory flushed. Both run in one directory, made in the current
// working directory so that the file system under test is the one chosen by
// running the benchmark from there. Compare the two: Save should stay within a
// tenth of the bare replace.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "records/json.hpp"
#include "sample_values.hpp"

namespace {

std::string benchDir;

connector::Record smallRecord() {
  connector::Record r;
  r.Assignment = connector::samples::sampleAssignment();
  const connector::Assignment& a = r.Assignment;
  r.Phase = "RUNNING";
  r.Events.push_back(connector::Event{connector::MakeEventID(a.JobID, a.Generation, 1), a.JobID,
                                      a.Generation, 1, "ACKNOWLEDGED", "",
                                      connector::Time{1767225600, 0, 0}});
  r.Events.push_back(connector::Event{connector::MakeEventID(a.JobID, a.Generation, 2), a.JobID,
                                      a.Generation, 2, "PROGRESS", "Half of the report read.",
                                      connector::Time{1767225601, 500000000, 0}});
  r.DeliveredCount = 1;
  return r;
}

void BM_JournalSave(benchmark::State& state) {
  auto journal = connector::OpenJournal(benchDir + "/journal");
  if (!journal) {
    state.SkipWithError("OpenJournal failed");
    return;
  }
  const connector::Record record = smallRecord();
  for (auto _ : state) {
    if (journal->Save(record)) {
      state.SkipWithError("Save failed");
      break;
    }
  }
  if (journal->Close()) state.SkipWithError("Close failed");
}

// The same bytes replaced by hand, with no more than the durability requires.
void BM_BareAtomicReplace(benchmark::State& state) {
  const std::string text = *connector::ToJSON(smallRecord());
  const std::string dir = benchDir + "/journal";
  const std::string temporary = dir + "/.bare-pending";
  const std::string target = dir + "/bare.json";
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fd >= 0 && ::fsync(fd) == 0 && ok;
    ok = fd >= 0 && ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dirFd >= 0 && ::fsync(dirFd) == 0;
    if (dirFd >= 0) ::close(dirFd);
    if (!ok) {
      state.SkipWithError("bare replace failed");
      break;
    }
  }
}

// The least of many short repetitions: disk flushes on a shared machine wait
// for whatever else is flushing, and the fastest repetition is the one least
// disturbed. The median is reported beside it.
double fastest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

BENCHMARK(BM_BareAtomicReplace)->MinTime(0.2)->Repetitions(15)->ComputeStatistics("min", fastest);
BENCHMARK(BM_JournalSave)->MinTime(0.2)->Repetitions(15)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "journal-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  benchDir = std::filesystem::absolute(pattern).string();
  std::filesystem::create_directory(benchDir + "/journal");

  // Repetitions of the two run interleaved, so that a slow spell of the shared
  // disk hits both; a flag given on the command line still wins.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  std::filesystem::remove_all(benchDir, ec);
  return 0;
}
