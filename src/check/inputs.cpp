/*
 * Reads the configuration and job files and judges them, turning each outcome into a problem, an
 * ok or a note in the caller's Report. Both files take the same path: a bounded read, strict
 * parsing, then the checks of their own kind. Results come back as optionals, so a caller must
 * test each one before use. Judging the job against the configuration and the clock is a separate
 * step, for which the caller passes in both records and the time.
 */
#include "check/inputs.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "check/explain.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

// Reads one of local-test's two files with its limit, strictly, reporting
// what stops it. Nothing when the file cannot be used.
template <class T>
std::optional<T> readFile(Report& report, const char* what, const std::string& path,
                          std::int64_t limit) {
  auto text = connector::ReadBounded(path, limit);
  if (!text) {
    // The read's error carries no size, so the file is looked up again just for the message; if
    // that lookup fails, the text says "too large" instead of a byte count.
    if (text.error() == connector::ErrInvalid) {
      struct stat st {};
      const std::string size =
          ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) + " bytes" : "too large";
      report.problem(Stage::Files, std::string(what) + " file " + quotedPath(path) + " is " + size +
                                       "; at most " + std::to_string(limit) + " bytes are read");
    } else {
      report.problem(Stage::Files, std::string("cannot read the ") + what + " file " +
                                       quotedPath(path) + ": " + text.error().message());
    }
    return std::nullopt;
  }
  T value;
  // A value that tests true here is the reason for refusal; `value` is handed on only when there
  // is none.
  if (auto why = connector::ReadStrict(*text, value)) {
    report.problem(Stage::Files, std::string(what) + " file: " + describeReading(why, *text));
    return std::nullopt;
  }
  report.ok(std::string(what) + " file " + quotedPath(path) + " reads strictly");
  return value;
}

}  // namespace

// No problem ends this early: a relative path is reported and still read, and a bad configuration
// does not keep the job from being read, so one call can report problems of both.
Inputs readInputs(Report& report, const std::string& configPath, const std::string& jobPath) {
  checkAbsolute(report, "CONFIG", configPath);
  checkAbsolute(report, "JOB", jobPath);
  Inputs in;
  in.config =
      readFile<connector::Config>(report, "configuration", configPath, protocol::kMaxConfigBytes);
  if (in.config) {
    // A configuration that breaks its rules stays in `in.config`; only `configValid` tells it from
    // a good one.
    if (auto why = in.config->Check()) {
      report.problem(Stage::Files, "configuration: " + describe(why));
    } else {
      in.configValid = true;
      report.ok("configuration rules hold");
    }
  }
  auto job = readFile<connector::Assignment>(report, "job", jobPath, protocol::kMaxJobBytes);
  if (job) {
    // The run works on the job as its JSON form stores it, as local-test does.
    auto stored = connector::AsStored(*job);
    if (!stored) {
      report.problem(Stage::Files,
                     "job: a time cannot be written as RFC 3339 text (its year "
                     "lies outside 0000 to 9999)");
    } else {
      in.job = std::move(*stored);
    }
  }
  return in;
}

void checkAbsolute(Report& report, const char* name, const std::string& path) {
  if (!connector::isAbsolutePath(path)) {
    report.problem(Stage::Files, std::string("local-test needs absolute paths: ") + name + " " +
                                     quotedPath(path) + " is relative");
  }
}

bool checkJob(Report& report, const connector::Config& config, const connector::Assignment& job,
              const connector::Time& now) {
  if (auto why = job.Check(now, config)) {
    report.problem(Stage::Claim, "job: " + describe(why));
    return false;
  }
  report.ok("job rules hold against the configuration and the clock");
  noteEarlyEnds(report, config, job, now);
  return true;
}

void noteEarlyEnds(Report& report, const connector::Config& config,
                   const connector::Assignment& job, const connector::Time& now) {
  // The latest moment a run started at `now` could reach. With a time-out of 600 s, a lease ending
  // 300 s from now is noted, one ending after 900 s is not, and an absent one is skipped.
  const connector::Time runEnd = connector::addSeconds(now, config.TimeoutSeconds);
  const std::pair<const char*, std::optional<connector::Time>> ends[] = {
      {"leaseExpiresAt", job.LeaseExpiresAt}, {"deadlineAt", job.DeadlineAt}};
  for (const auto& [name, end] : ends) {
    // One that has ended already is the claim's refusal, not a note.
    if (end && connector::isLater(*end, now) && !connector::isLater(*end, runEnd)) {
      report.note(std::string(name) + " ends in " + between(now, *end) +
                  ", before the time-out of " + std::to_string(config.TimeoutSeconds) +
                  " s: a run that lasts longer fails when it ends");
    }
  }
}

}  // namespace check
