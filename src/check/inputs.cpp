#include "check/inputs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check/explain.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

// The form of a text saved in UTF-16, which JSON text must not be: with its
// byte order mark (FF FE or FE FF), or an ASCII start with a byte 0 after or
// before every character. Nothing for any other text.
std::optional<std::string> utf16Form(std::string_view text) {
  if (text.starts_with("\xFF\xFE")) return "UTF-16 (little-endian, its byte order mark FF FE)";
  if (text.starts_with("\xFE\xFF")) return "UTF-16 (big-endian, its byte order mark FE FF)";
  const std::size_t pairs = std::min<std::size_t>(text.size(), 64) / 2;
  if (pairs == 0) return std::nullopt;
  bool little = true, big = true;
  for (std::size_t i = 0; i < pairs; ++i) {
    const char first = text[2 * i], second = text[2 * i + 1];
    little = little && first != '\0' && second == '\0';
    big = big && first == '\0' && second != '\0';
  }
  if (little) return "UTF-16 (little-endian: a byte 0 after every character)";
  if (big) return "UTF-16 (big-endian: a byte 0 before every character)";
  return std::nullopt;
}

// Reads one of local-test's two files with its limit, strictly, reporting
// what stops it. Nothing when the file cannot be used.
template <class T>
std::optional<T> readFile(Report& report, const char* what, const std::string& path,
                          std::int64_t limit) {
  auto text = connector::ReadBounded(path, limit);
  if (!text) {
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
  if (auto why = connector::ReadStrict(*text, value)) {
    if (const auto form = utf16Form(*text)) {
      report.problem(Stage::Files, std::string(what) + " file: it is saved in " + *form +
                                       ", which JSON text must not be: save it as UTF-8 "
                                       "(without a byte order mark)");
    } else {
      report.problem(Stage::Files, std::string(what) + " file: " + describeReading(why, *text));
    }
    return std::nullopt;
  }
  report.ok(std::string(what) + " file " + quotedPath(path) + " reads strictly");
  return value;
}

}  // namespace

Inputs readInputs(Report& report, const std::string& configPath, const std::string& jobPath) {
  const std::pair<const char*, const std::string*> paths[] = {{"CONFIG", &configPath},
                                                              {"JOB", &jobPath}};
  for (const auto& [name, path] : paths) {
    if (!connector::isAbsolutePath(*path)) {
      report.problem(Stage::Files, std::string("local-test needs absolute paths: ") + name + " " +
                                       quotedPath(*path) + " is relative");
    }
  }
  Inputs in;
  in.config =
      readFile<connector::Config>(report, "configuration", configPath, protocol::kMaxConfigBytes);
  if (in.config) {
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
    auto stored = connector::asStored(*job);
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
