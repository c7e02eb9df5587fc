/*
 * Judges the files and settings of a local test before the agent is started, and reads what a
 * state directory holds for the commands that show it. The configuration and job that readInputs
 * returns feed checkJob and checkLaunch, which print each finding through Report. Report remembers
 * the stage of the first problem, and most checks go on after one, so that a single pass tells
 * several. The remaining functions look up the lock's holder, read record and event files together
 * with what is wrong with them, and lay out rows of text.
 */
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
#include "engine/fixture_relay.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/fd.hpp"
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
    // ErrInvalid from the bounded reading is taken as a file over the limit. The size is asked
    // afterwards for the message alone; if that fails too, the words "too large" stand in for the
    // number.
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
  // ReadStrict answers with what is wrong, so a false value is success. The text is passed on as
  // well, for describeReading to point at the place.
  if (auto why = connector::ReadStrict(*text, value)) {
    report.problem(Stage::Files, std::string(what) + " file: " + describeReading(why, *text));
    return std::nullopt;
  }
  report.ok(std::string(what) + " file " + quotedPath(path) + " reads strictly");
  return value;
}

// The bits come from `st` and the right to execute from `path`, so both must describe the same
// file.
bool isExecutable(const std::string& path, const struct stat& st) {
  // As root, access() grants execution when any execute bit is set; a file
  // without any is refused to everyone, root included.
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// The first bytes of a file, enough for its #! line; nothing when it cannot be read.
std::optional<std::string> head(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  connector::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // A first line longer than 256 bytes is judged by its first 256.
  std::string bytes(256, '\0');
  ssize_t n;
  // A signal may interrupt the read before it delivers anything; that is no failure of the file,
  // so it is tried again.
  do {
    n = ::read(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  // Cut to what was read. An empty file gives an empty string, not nothing, and checkLaunch then
  // reports it as neither a program nor a script.
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// Splits at runs of blanks and tabs, so "a  b " gives "a" and "b" and no word is ever empty.
// Quotes have no meaning here.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Blanks at the end leave start at the end of the text, and this test keeps them from adding
    // an empty word.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The directories of the agent's PATH, in order.
std::vector<std::string> agentPathDirectories() {
  std::vector<std::string> dirs;
  std::string_view rest = agentPath();
  // Each round takes the part before the next colon, so "/usr/bin:/bin" gives two directories.
  // Without a further colon the rest becomes empty and ends the loop.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    dirs.emplace_back(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return dirs;
}

// Where a program named without a path is found under the agent's PATH.
std::optional<std::string> findInAgentPath(const std::string& name) {
  // The first match wins, as in a search of PATH by the system. Directories and files that may not
  // be executed are passed over and the search goes on.
  for (const std::string& dir : agentPathDirectories()) {
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && isExecutable(candidate, st)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What env in a #! line would run: the program found, or the problem.
void judgeEnvProgram(Report& report, const InterpreterLine& line) {
  // Asked first, because with an unsplit argument env does not look for line.program at all, and a
  // search for it could report success for a start that fails.
  if (line.unsplit) {
    report.problem(Stage::Launch, "the #! line hands " + inQuotes(line.argument) +
                                      " to env as one word, so env looks for a program of that "
                                      "whole name; use \"env -S\" or the interpreter's absolute "
                                      "path with its options");
    return;
  }
  const std::string& program = line.program;
  // A note and not a problem: env may be called with options or assignments alone, and runs then
  // without a program.
  if (program.empty()) {
    report.note("the #! line runs env without a program to look for");
    return;
  }
  // env does not search PATH for a name with a full path, so the file itself is looked up.
  if (connector::isAbsolutePath(program)) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
      const std::error_code why = connector::lastError();
      report.problem(Stage::Launch, "env in the #! line runs " + quotedPath(program) +
                                        ", which cannot be found: " + why.message());
    } else {
      report.ok("#! line: env runs " + program);
    }
    return;
  }
  // The search uses the PATH the agent will get, not that of this process, which may well find
  // more.
  if (auto found = findInAgentPath(program)) {
    report.ok("#! line: env finds " + inQuotes(program) + " at " + *found +
              " under the agent's PATH=" + std::string(agentPath()));
    return;
  }
  report.problem(Stage::Launch,
                 "the #! line runs " + inQuotes(program) +
                     " through env, but the agent's PATH is "
                     "only " +
                     std::string(agentPath()) +
                     " and none of its directories holds it: an interpreter installed elsewhere "
                     "(/usr/local/bin, a version manager, your home) is not found; write its "
                     "absolute path in the #! line");
}

// What the start would meet in the #! line `text`.
void judgeInterpreterLine(Report& report, std::string_view text) {
  const InterpreterLine line = parseInterpreterLine(text);
  // This must come first: for such a line parseInterpreterLine fills in nothing but the mark, and
  // the tests below would complain of a missing interpreter instead.
  if (line.carriageReturn) {
    report.problem(Stage::Launch,
                   "the #! line " + inQuotes(text) +
                       " ends in a carriage return (the file has CR LF line ends): the system "
                       "takes it as part of the interpreter's name or argument, and the start "
                       "fails; save the file with LF line ends");
    return;
  }
  const std::string& interpreter = line.interpreter;
  // A line of just "#!" and blanks ends up here.
  if (interpreter.empty()) {
    report.problem(Stage::Launch, "the #! line names no interpreter");
    return;
  }
  if (!connector::isAbsolutePath(interpreter)) {
    report.problem(Stage::Launch, "the #! line names " + inQuotes(interpreter) +
                                      ", not an absolute path: the system does not search "
                                      "PATH for it; write #!/usr/bin/env " +
                                      interpreter + " or the interpreter's absolute path");
    return;
  }
  struct stat st {};
  if (::stat(interpreter.c_str(), &st) != 0) {
    // The error is fetched before the message is built, as later calls may overwrite errno.
    const std::error_code why = connector::lastError();
    report.problem(Stage::Launch, "the interpreter " + quotedPath(interpreter) +
                                      " of the #! line cannot be found: " + why.message());
    return;
  }
  // Execute bits on a directory mean something else, so the kind of file is tested along with
  // them.
  if (!S_ISREG(st.st_mode) || !isExecutable(interpreter, st)) {
    report.problem(Stage::Launch, "the interpreter " + quotedPath(interpreter) +
                                      " of the #! line is not an executable file");
    return;
  }
  // Other interpreters end the check here. With env the real interpreter is still to be found, so
  // a good env by itself proves little.
  if (!line.viaEnv) {
    report.ok("#! line: interpreter " + interpreter);
    return;
  }
  judgeEnvProgram(report, line);
}

}  // namespace

void say(std::string_view line) {
  // The text and its line feed are joined first, so the line goes out in one call. A failed write
  // is ignored: a report that cannot be shown does not stop the checks.
  std::string text(line);
  text += '\n';
  [[maybe_unused]] const std::error_code ignored = connector::writeAll(STDOUT_FILENO, text);
}

std::string octal(mode_t mode) {
  char text[8];
  // The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID and
  // sticky. A regular file's mode 0100644 becomes "0644", and four digits with the closing zero
  // fit into 8 bytes.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string pad(std::string text, std::size_t width) {
  // A text already as wide as the column or wider stays whole, so a row may shift but loses
  // nothing.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The three labels are all padded to 9 characters, which keeps the texts of a report in one
// column.
void Report::ok(std::string_view text) { say("ok       " + std::string(text)); }

void Report::note(std::string_view text) { say("note     " + std::string(text)); }

void Report::problem(Stage stage, std::string_view text) {
  // Later problems are printed but do not change the stage, so it tells where a run would fail
  // first as long as the checks are called in the order of a run.
  if (first == Stage::None) first = stage;
  say("PROBLEM  " + std::string(text));
}

std::string_view agentPath() {
  constexpr std::string_view kName = "PATH=";
  // The variable is looked up in the agent's fixed environment, and the view points into that
  // constant. Without a PATH entry the result is empty.
  for (const std::string_view entry : protocol::kAgentEnvironment) {
    if (entry.starts_with(kName)) return entry.substr(kName.size());
  }
  return {};
}

std::string agentEnvironmentText() {
  std::string text;
  for (const std::string_view entry : protocol::kAgentEnvironment) {
    if (!text.empty()) text += " and ";
    text += entry;
  }
  return text;
}

InterpreterLine parseInterpreterLine(std::string_view text) {
  InterpreterLine line;
  // The line comes without its line feed, so a carriage return at the end is the first half of a
  // CR LF. Nothing else is parsed then.
  if (text.ends_with('\r')) {
    line.carriageReturn = true;
    return line;
  }
  // As the kernel reads it: the interpreter up to the first blank, the rest
  // (blanks around it removed) as one argument.
  const std::string_view rest = trimBlanks(text.substr(2));
  const std::size_t blank = rest.find_first_of(" \t");
  // For "#!/usr/bin/env -S python3 -u" this gives "/usr/bin/env", and the argument becomes "-S
  // python3 -u". Without a blank the whole rest is the interpreter. The two bytes skipped above
  // must be "#!", which the caller has checked.
  line.interpreter = rest.substr(0, blank);
  if (blank != std::string_view::npos) line.argument = trimBlanks(rest.substr(blank));
  // The slash is part of the test, so "/usr/bin/env" matches and "/usr/bin/myenv" does not.
  line.viaEnv = line.interpreter.ends_with("/env");
  if (!line.viaEnv) return line;
  // env gets the argument as one word unless told to split it (-S, alone or
  // with the rest glued to it).
  std::vector<std::string> parts = words(line.argument);
  const bool splits = !parts.empty() && parts.front().starts_with("-S");
  // Removes the option from the first word: "-Spython3" leaves "python3", and "-S" alone leaves an
  // empty word that the loop below skips.
  if (splits) parts.front().erase(0, 2);
  // "env python3 -u" has two words and no -S, so env gets "python3 -u" as a single name. One word
  // alone needs no splitting.
  line.unsplit = !splits && parts.size() > 1;
  for (const std::string& word : parts) {
    // Options and NAME=value assignments come before the program on env's command line, so the
    // first word that is neither is taken as the program.
    if (word.empty() || word.starts_with("-") || word.find('=') != std::string::npos) continue;
    line.program = word;
    break;
  }
  return line;
}

Inputs readInputs(Report& report, const std::string& configPath, const std::string& jobPath) {
  const std::pair<const char*, const std::string*> paths[] = {{"CONFIG", &configPath},
                                                              {"JOB", &jobPath}};
  for (const auto& [name, path] : paths) {
    // A relative path is reported but still read, so faults in the files show up in the same pass.
    if (!connector::isAbsolutePath(*path)) {
      report.problem(Stage::Files, std::string("local-test needs absolute paths: ") + name + " " +
                                       quotedPath(*path) + " is relative");
    }
  }
  Inputs in;
  in.config =
      readFile<connector::Config>(report, "configuration", configPath, protocol::kMaxConfigBytes);
  // A configuration that reads but breaks a rule is still returned. configValid tells the two
  // cases apart, and callers that need sound values must ask it.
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
    // The conversion gives nothing when a time has no text form; in.job then stays empty, as it
    // does for a file that does not read.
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
  // `now` is handed in, so the rules and the remaining times below are judged at one and the same
  // moment.
  if (auto why = job.Check(now, config)) {
    report.problem(Stage::Claim, "job: " + describe(why));
    return false;
  }
  report.ok("job rules hold against the configuration and the clock");
  // The latest moment the run can reach if it starts now. With a time-out of 600 s and a lease
  // that ends in 300 s, the lease gets a note, which does not change the result: a short run may
  // still finish in time.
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
  // Without a usable job the caller passes null, and the launch is checked by the configuration
  // alone.
  if (job != nullptr && !connector::AgentInputLine(*job)) {
    report.problem(Stage::Launch, "the job's line for the agent's standard input would exceed " +
                                      std::to_string(protocol::kMaxInputLine) +
                                      " bytes (the characters < > & are written as 6-byte "
                                      "escapes); shorten its texts");
  }

  // With a null buffer realpath allocates the result, which must be freed; the copy into a string
  // is made before that. Resolving also follows symbolic links, and the check below applies to the
  // real directory.
  char* resolved = ::realpath(config.Workspace.c_str(), nullptr);
  if (resolved == nullptr) {
    const std::error_code why = connector::lastError();
    report.problem(Stage::Launch, "workspace " + quotedPath(config.Workspace) +
                                      " cannot be resolved: " + why.message());
  } else {
    const std::string dir(resolved);
    std::free(resolved);
    // For a directory the execute permission is the right to enter it.
    if (::access(dir.c_str(), X_OK) != 0) {
      const std::error_code why = connector::lastError();
      report.problem(Stage::Launch,
                     "workspace " + quotedPath(dir) + " cannot be entered: " + why.message());
    } else {
      report.ok("workspace " + dir + (dir != config.Workspace ? " (resolved)" : ""));
    }
  }

  // The executable is checked even when the workspace failed, since neither depends on the other.
  const std::string& exe = config.Executable;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    const std::error_code why = connector::lastError();
    report.problem(Stage::Launch, "executable " + quotedPath(exe) + ": " + why.message());
    return;
  }
  // No return after this problem: the first bytes are still looked at, so a missing permission and
  // a bad #! line are told together.
  if (!isExecutable(exe, st)) {
    report.problem(Stage::Launch, "executable " + quotedPath(exe) +
                                      " has no execute permission (mode " + octal(st.st_mode) +
                                      "): chmod +x it");
  } else {
    report.ok("executable " + exe + " may be executed (mode " + octal(st.st_mode) + ")");
  }
  const auto bytes = head(exe);
  // Reading and executing are separate permissions, and a compiled program runs without the first.
  // So this is a note and no problem.
  if (!bytes) {
    report.note("executable " + quotedPath(exe) + " cannot be read: its first line is not checked");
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
  // The line is passed without its line feed. When none is among the bytes read, find gives npos
  // and all of them are taken.
  judgeInterpreterLine(report, std::string_view(*bytes).substr(0, bytes->find('\n')));
}

// Tells who holds a flock on the file by finding its entry in the kernel's list. Nothing is
// returned when no entry matches, and also when the file cannot be looked up.
std::optional<std::string> lockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto locks = connector::ReadBounded("/proc/locks", 1 << 24);
  // An unreadable list proves nothing either way, so the answer stays a possibility instead of
  // "not held".
  if (!locks) return "possibly (the kernel's list of locks cannot be read)";
  std::string_view rest = *locks;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // "1: FLOCK  ADVISORY  WRITE 8749 fe:00:10953655 0 EOF"; waiters carry "->".
    const std::vector<std::string> f = words(line);
    // In a waiter's line the arrow takes the second place and moves FLOCK to the third, so this
    // test skips it and leaves the holder.
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The device numbers are hexadecimal and the inode is decimal: "fe:00:10953655" is major 254,
    // minor 0, inode 10953655.
    if (std::sscanf(f[5].c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // An inode number is unique just within its file system, so the device has to match too.
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
    const std::string& pid = f[4];
    const auto comm = connector::ReadBounded("/proc/" + pid + "/comm", 4096);
    // A flock belongs to the open file, which child processes inherit, while the list names the
    // process that took it. If that one is gone its comm cannot be read, although the lock is
    // still held; 0 and -1 name no process at all.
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
  // The forms that take an error code do not throw. A directory that is missing or cannot be read
  // gives an empty list, and an error on the way ends the list early.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // The system returns entries in no fixed order, so they are sorted to keep reports repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Presence lookAtStateDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const std::error_code why = connector::lastError();
    // A missing directory is returned without a word, so the caller decides what it means. The
    // other failures are printed here.
    if (why == std::errc::no_such_file_or_directory) return Presence::Missing;
    say("Cannot read " + quotedPath(dir) + ": " + why.message());
    return Presence::Unusable;
  }
  if (S_ISDIR(st.st_mode)) return Presence::Directory;
  say(quotedPath(dir) + " is not a directory.");
  return Presence::Unusable;
}

RecordFile readRecordFile(const std::string& dir, const std::string& name) {
  RecordFile file;
  file.name = name;
  auto text = connector::readOwnFile(dir + "/" + name, protocol::kMaxRecordBytes);
  connector::Record record;
  // Either trouble or record is filled in, not both. A record that failed halfway through the
  // reading is dropped and not handed on.
  if (!text) {
    file.trouble = "cannot be read: " + text.error().message();
  } else if (auto why = connector::ReadStrict(*text, record)) {
    file.trouble = "does not read: " + describe(why);
  } else {
    file.record = std::move(record);
  }
  return file;
}

std::vector<EventFile> eventFiles(const std::string& dir) {
  std::vector<EventFile> files;
  for (const std::string& name : entriesOf(dir)) {
    const auto sequence = connector::EventFileSequence(name);
    // Other names in the directory are skipped silently. A file with an event's name that cannot
    // be used stays in the list with its trouble, so a gap and a broken file can be told apart.
    if (!sequence) continue;
    EventFile file;
    file.name = name;
    file.sequence = *sequence;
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
  // Sorted again by number, because names compare as text, where "10" comes before "9".
  std::sort(files.begin(), files.end(),
            [](const EventFile& a, const EventFile& b) { return a.sequence < b.sequence; });
  return files;
}

std::string eventTime(const connector::Event& e, const connector::Time* previous) {
  // The first event has none before it and shows its full time; the others show the distance from
  // the one before.
  if (previous == nullptr) return connector::timeText(e.CreatedAt);
  // Appended, not prefixed: GCC 12 at -O3 misreads "+" + string as an overlapping copy.
  std::string when = "+";
  when += between(*previous, e.CreatedAt);
  return when;
}

std::string eventRow(const connector::Event& event, const std::string& when,
                     std::string_view status, const std::string& text) {
  const std::string row =
      pad(std::to_string(event.Sequence), 4) + pad(event.Kind, 14) + pad(when, 33);
  // The status is padded just when a text follows, so a row without one ends without trailing
  // blanks.
  if (text.empty()) return row + std::string(status);
  return row + pad(std::string(status), 15) + text;
}

}  // namespace check
