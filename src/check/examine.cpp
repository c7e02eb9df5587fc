#include "check/examine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adapter/agent_protocol.hpp"
#include "check/explain.hpp"
#include "cli/execute.hpp"
#include "engine/fixture_relay.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/fd.hpp"
#include "system/file_io.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

// The only directories in the agent's PATH.
const char* const kAgentPath[] = {"/usr/bin", "/bin"};

std::string systemMessage(int error) {
  return std::error_code(error, std::system_category()).message();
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
      report.problem(Stage::Files, std::string(what) + " file " + inQuotes(path, 200) + " is " +
                                       size + "; at most " + std::to_string(limit) +
                                       " bytes are read");
    } else {
      report.problem(Stage::Files, std::string("cannot read the ") + what + " file " +
                                       inQuotes(path, 200) + ": " + text.error().message());
    }
    return std::nullopt;
  }
  T value;
  if (auto why = connector::ReadStrict(*text, value)) {
    report.problem(Stage::Files, std::string(what) + " file: " + describe(why));
    return std::nullopt;
  }
  report.ok(std::string(what) + " file " + inQuotes(path, 200) + " reads strictly");
  return value;
}

bool isExecutable(const std::string& path, const struct stat& st) {
  // As root, access() grants execution when any execute bit is set; a file
  // without any is refused to everyone, root included.
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The first bytes of a file, enough for its #! line; nothing when it cannot be read.
std::optional<std::string> head(const std::string& path) {
  connector::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string bytes(256, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Where a program named without a path is found under the agent's PATH.
std::optional<std::string> findInAgentPath(const std::string& name) {
  for (const char* dir : kAgentPath) {
    const std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && isExecutable(candidate, st)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The #! line as the kernel reads it: the interpreter up to the first blank,
// the rest (blanks around it removed) as one argument.
void checkInterpreterLine(Report& report, std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    report.problem(Stage::Launch,
                   "the #! line " + inQuotes(line) +
                       " ends in a carriage return (the file has CR LF line ends): the system "
                       "takes it as part of the interpreter's name or argument, and the start "
                       "fails; save the file with LF line ends");
    return;
  }
  std::string_view rest = line.substr(2);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const std::size_t blank = rest.find_first_of(" \t");
  const std::string interpreter(rest.substr(0, blank));
  std::string_view argument =
      blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
  while (!argument.empty() && (argument.front() == ' ' || argument.front() == '\t')) {
    argument.remove_prefix(1);
  }
  while (!argument.empty() && (argument.back() == ' ' || argument.back() == '\t')) {
    argument.remove_suffix(1);
  }
  if (interpreter.empty()) {
    report.problem(Stage::Launch, "the #! line names no interpreter");
    return;
  }
  if (interpreter.front() != '/') {
    report.problem(Stage::Launch, "the #! line names " + inQuotes(interpreter) +
                                      ", not an absolute path: the system does not search "
                                      "PATH for it; write #!/usr/bin/env " +
                                      interpreter + " or the interpreter's absolute path");
    return;
  }
  struct stat st {};
  if (::stat(interpreter.c_str(), &st) != 0) {
    report.problem(Stage::Launch, "the interpreter " + inQuotes(interpreter, 200) +
                                      " of the #! line cannot be found: " + systemMessage(errno));
    return;
  }
  if (!S_ISREG(st.st_mode) || !isExecutable(interpreter, st)) {
    report.problem(Stage::Launch, "the interpreter " + inQuotes(interpreter, 200) +
                                      " of the #! line is not an executable file");
    return;
  }
  const bool viaEnv = interpreter.ends_with("/env");
  if (!viaEnv) {
    report.ok("#! line: interpreter " + interpreter);
    return;
  }
  // env gets the rest of the line as one word unless told to split it (-S).
  const std::vector<std::string> parts = words(argument);
  const bool splits = !parts.empty() && (parts.front() == "-S" || parts.front().starts_with("-S"));
  if (!splits && parts.size() > 1) {
    report.problem(Stage::Launch, "the #! line hands " + inQuotes(argument) +
                                      " to env as one word, so env looks for a program of that "
                                      "whole name; use \"env -S\" or the interpreter's absolute "
                                      "path with its options");
    return;
  }
  std::string program;
  for (const std::string& word : parts) {
    if (word.starts_with("-") || word.find('=') != std::string::npos) continue;
    program = word;
    break;
  }
  if (program.empty()) {
    report.note("the #! line runs env without a program to look for");
    return;
  }
  if (program.front() == '/') {
    if (::stat(program.c_str(), &st) != 0) {
      report.problem(Stage::Launch, "env in the #! line runs " + inQuotes(program, 200) +
                                        ", which cannot be found: " + systemMessage(errno));
    } else {
      report.ok("#! line: env runs " + program);
    }
    return;
  }
  if (auto found = findInAgentPath(program)) {
    report.ok("#! line: env finds " + inQuotes(program) + " at " + *found +
              " under the agent's PATH=/usr/bin:/bin");
    return;
  }
  report.problem(Stage::Launch,
                 "the #! line runs " + inQuotes(program) +
                     " through env, but the agent's PATH is only /usr/bin:/bin and neither "
                     "holds it: an interpreter installed elsewhere (/usr/local/bin, a version "
                     "manager, your home) is not found; write its absolute path in the #! line");
}

}  // namespace

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  [[maybe_unused]] const std::error_code ignored = connector::writeAll(STDOUT_FILENO, text);
}

void Report::ok(std::string_view text) { say("ok       " + std::string(text)); }

void Report::note(std::string_view text) { say("note     " + std::string(text)); }

void Report::problem(Stage stage, std::string_view text) {
  if (first == Stage::None) first = stage;
  say("PROBLEM  " + std::string(text));
}

Inputs readInputs(Report& report, const std::string& configPath, const std::string& jobPath) {
  const std::pair<const char*, const std::string*> paths[] = {{"CONFIG", &configPath},
                                                              {"JOB", &jobPath}};
  for (const auto& [name, path] : paths) {
    if (path->empty() || path->front() != '/') {
      report.problem(Stage::Files, std::string("local-test needs absolute paths: ") + name + " " +
                                       inQuotes(*path, 200) + " is relative");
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
    const std::string text = connector::ToJSON(*job).value_or(std::string());
    connector::Assignment stored = *job;
    if (auto ec = connector::DecodePlain(text, stored)) {
      report.problem(Stage::Files,
                     "job: a time cannot be written as RFC 3339 text (its year "
                     "lies outside 0000 to 9999)");
    } else {
      in.job = std::move(stored);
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
  const connector::Time runEnd = connector::addSeconds(now, config.TimeoutSeconds);
  const std::pair<const char*, std::optional<connector::Time>> ends[] = {
      {"leaseExpiresAt", job.LeaseExpiresAt}, {"deadlineAt", job.DeadlineAt}};
  for (const auto& [name, end] : ends) {
    if (end && !connector::isLater(*end, runEnd)) {
      report.note(std::string(name) + " ends in " + between(now, *end) +
                  ", before the time-out of " + std::to_string(config.TimeoutSeconds) +
                  " s: a run that lasts longer fails when it ends");
    }
  }
  return true;
}

void checkLaunch(Report& report, const connector::Config& config,
                 const connector::Assignment* job) {
  if (job != nullptr && !connector::AgentInputLine(*job)) {
    report.problem(Stage::Launch,
                   "the job's line for the agent's standard input would exceed 64000 bytes (the "
                   "characters < > & are written as 6-byte escapes); shorten its texts");
  }

  char* resolved = ::realpath(config.Workspace.c_str(), nullptr);
  if (resolved == nullptr) {
    report.problem(Stage::Launch, "workspace " + inQuotes(config.Workspace, 200) +
                                      " cannot be resolved: " + systemMessage(errno));
  } else {
    const std::string dir(resolved);
    std::free(resolved);
    if (::access(dir.c_str(), X_OK) != 0) {
      report.problem(Stage::Launch, "workspace " + inQuotes(dir, 200) +
                                        " cannot be entered: " + systemMessage(errno));
    } else {
      report.ok("workspace " + dir + (dir != config.Workspace ? " (resolved)" : ""));
    }
  }

  const std::string& exe = config.Executable;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    report.problem(Stage::Launch, "executable " + inQuotes(exe, 200) + ": " + systemMessage(errno));
    return;
  }
  if (!isExecutable(exe, st)) {
    report.problem(Stage::Launch, "executable " + inQuotes(exe, 200) +
                                      " has no execute permission (mode " + octal(st.st_mode) +
                                      "): chmod +x it");
  } else {
    report.ok("executable " + exe + " may be executed (mode " + octal(st.st_mode) + ")");
  }
  const auto bytes = head(exe);
  if (!bytes) {
    report.note("executable " + inQuotes(exe, 200) +
                " cannot be read: its first line is not checked");
    return;
  }
  if (bytes->starts_with("\177ELF")) {  // the ELF magic, as <elf.h> spells ELFMAG
    report.ok("executable is a compiled program (ELF)");
    return;
  }
  if (!bytes->starts_with("#!")) {
    report.problem(Stage::Launch,
                   "executable is neither a compiled program nor a script that begins with a #! "
                   "line: the start fails with \"Exec format error\"; begin it with a line such "
                   "as #!/bin/sh");
    return;
  }
  checkInterpreterLine(report, std::string_view(*bytes).substr(0, bytes->find('\n')));
}

std::optional<std::string> lockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto locks = connector::ReadBounded("/proc/locks", 1 << 24);
  if (!locks) return "possibly (the kernel's list of locks cannot be read)";
  std::string_view rest = *locks;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // "1: FLOCK  ADVISORY  WRITE 8749 fe:00:10953655 0 EOF"; waiters carry "->".
    const std::vector<std::string> f = words(line);
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(f[5].c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
    const std::string& pid = f[4];
    const auto comm = connector::ReadBounded("/proc/" + pid + "/comm", 4096);
    if (pid != "0" && pid != "-1" && comm) {
      std::string name = *comm;
      if (!name.empty() && name.back() == '\n') name.pop_back();
      return "process " + pid + " (" + name + ")";
    }
    return "a process that inherited it (an agent, or what it started, still running after its "
           "connector ended)";
  }
  return std::nullopt;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<EventFile> eventFiles(const std::string& dir) {
  std::vector<EventFile> files;
  for (const std::string& name : entriesOf(dir)) {
    if (!name.starts_with("event-") || !name.ends_with(".json")) continue;
    const std::string digits = name.substr(6, name.size() - 11);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    EventFile file;
    file.name = name;
    file.sequence = std::strtoll(digits.c_str(), nullptr, 10);
    auto text = connector::readOwnFile(dir + "/" + name, protocol::kMaxEventFileBytes);
    connector::Event event;
    if (!text) {
      file.trouble = text.error().message();
    } else if (auto why = connector::ReadStrict(*text, event)) {
      file.trouble = describe(why);
    } else {
      file.event = std::move(event);
    }
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(),
            [](const EventFile& a, const EventFile& b) { return a.sequence < b.sequence; });
  return files;
}

}  // namespace check
