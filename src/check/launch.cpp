#include "check/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "adapter/agent_protocol.hpp"
#include "check/explain.hpp"
#include "check/state_files.hpp"
#include "records/protocol.hpp"
#include "system/fd.hpp"
#include "system/path.hpp"
#include "system/text.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

bool isExecutable(const std::string& path, const struct stat& st) {
  // As root, access() grants execution when any execute bit is set; a file
  // without any is refused to everyone, root included.
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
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

// Where a program named without a path is found under `path`, directories
// separated by colons as PATH holds them.
std::optional<std::string> findInPath(std::string_view path, const std::string& name) {
  while (!path.empty()) {
    const std::string_view dir = connector::takePiece(path, ":");
    // An empty or relative entry depends on where one stands: not the
    // interpreter one means.
    if (!connector::isAbsolutePath(dir)) continue;
    const std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && isExecutable(candidate, st)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Where a program named without a path is found under the PATH this checker
// was started with: the interpreter its user would get in a shell.
std::optional<std::string> findInCallersPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return findInPath(path, name);
}

// Whether two paths name the same file, the last link not followed: a
// virtual environment's python3 is a link to the system's, and yet another
// interpreter, since it looks for its modules beside the link.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// What env in a #! line would run: the program found, or the problem.
void judgeEnvProgram(Report& report, const InterpreterLine& line) {
  if (line.unsplit) {
    report.problem(Stage::Launch, "the #! line hands " + inQuotes(line.argument) +
                                      " to env as one word, so env looks for a program of that "
                                      "whole name; use \"env -S\" or the interpreter's absolute "
                                      "path with its options");
    return;
  }
  const std::string& program = line.program;
  if (program.empty()) {
    report.note("the #! line runs env without a program to look for");
    return;
  }
  if (connector::isAbsolutePath(program)) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
      const std::error_code why = connector::lastError();
      report.problem(Stage::Launch, "env in the #! line runs " + quotedPath(program) +
                                        ", which cannot be found: " + why.message());
    } else {
      report.ok("#! line: env runs " + escaped(program));
    }
    return;
  }
  const auto yours = findInCallersPath(program);
  if (auto found = findInPath(agentPath(), program)) {
    report.ok("#! line: env finds " + inQuotes(program) + " at " + escaped(*found) +
              " under the agent's PATH=" + std::string(agentPath()));
    if (yours && !sameFile(*yours, *found)) {
      // A virtual environment or a version manager puts its own first on
      // the caller's PATH; the agent never sees it.
      report.note("your PATH finds " + inQuotes(program) + " at " + escaped(*yours) +
                  ", but the agent gets " + escaped(*found) +
                  ", with what that one has installed; to use the other, write its full path "
                  "in the #! line: #!" +
                  escaped(*yours));
    }
    return;
  }
  report.problem(Stage::Launch,
                 "the #! line runs " + inQuotes(program) +
                     " through env, but the agent's PATH is "
                     "only " +
                     std::string(agentPath()) +
                     " and none of its directories holds it: an interpreter installed elsewhere "
                     "(/usr/local/bin, a version manager, your home) is not found; write its "
                     "absolute path in the #! line" +
                     (yours ? ": #!" + escaped(*yours) + ", where your PATH finds it" : ""));
}

// What the start would meet in the #! line `text`.
void judgeInterpreterLine(Report& report, std::string_view text) {
  const InterpreterLine line = parseInterpreterLine(text);
  if (line.carriageReturn) {
    report.problem(Stage::Launch,
                   "the #! line " + inQuotes(text) +
                       " ends in a carriage return (the file has CR LF line ends): the system "
                       "takes it as part of the interpreter's name or argument, and the start "
                       "fails; save the file with LF line ends");
    return;
  }
  const std::string& interpreter = line.interpreter;
  if (interpreter.empty()) {
    report.problem(Stage::Launch, "the #! line names no interpreter");
    return;
  }
  if (!connector::isAbsolutePath(interpreter)) {
    report.problem(Stage::Launch, "the #! line names " + inQuotes(interpreter) +
                                      ", not an absolute path: the system does not search "
                                      "PATH for it; write #!/usr/bin/env " +
                                      escaped(interpreter) + " or the interpreter's absolute path");
    return;
  }
  struct stat st {};
  if (::stat(interpreter.c_str(), &st) != 0) {
    const std::error_code why = connector::lastError();
    report.problem(Stage::Launch, "the interpreter " + quotedPath(interpreter) +
                                      " of the #! line cannot be found: " + why.message());
    return;
  }
  if (!S_ISREG(st.st_mode) || !isExecutable(interpreter, st)) {
    report.problem(Stage::Launch, "the interpreter " + quotedPath(interpreter) +
                                      " of the #! line is not an executable file");
    return;
  }
  if (!line.viaEnv) {
    report.ok("#! line: interpreter " + escaped(interpreter));
    return;
  }
  judgeEnvProgram(report, line);
}

}  // namespace

std::string_view agentPath() {
  constexpr std::string_view kName = "PATH=";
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
  if (text.ends_with('\r')) {
    line.carriageReturn = true;
    return line;
  }
  // As the kernel reads it: the interpreter up to the first blank, the rest
  // (blanks around it removed) as one argument.
  const std::string_view rest = trimBlanks(text.substr(2));
  const std::size_t blank = rest.find_first_of(" \t");
  line.interpreter = rest.substr(0, blank);
  if (blank != std::string_view::npos) line.argument = trimBlanks(rest.substr(blank));
  line.viaEnv = line.interpreter.ends_with("/env");
  if (!line.viaEnv) return line;
  // env gets the argument as one word unless told to split it (-S, alone or
  // with the rest glued to it).
  std::vector<std::string> parts = words(line.argument);
  const bool splits = !parts.empty() && parts.front().starts_with("-S");
  if (splits) parts.front().erase(0, 2);
  line.unsplit = !splits && parts.size() > 1;
  for (const std::string& word : parts) {
    if (word.empty() || word.starts_with("-") || word.find('=') != std::string::npos) continue;
    line.program = word;
    break;
  }
  return line;
}

namespace {

// The workspace: whether it resolves and may be entered.
void checkWorkspace(Report& report, const connector::Config& config) {
  char* resolved = ::realpath(config.Workspace.c_str(), nullptr);
  if (resolved == nullptr) {
    const std::error_code why = connector::lastError();
    report.problem(Stage::Launch, "workspace " + quotedPath(config.Workspace) +
                                      " cannot be resolved: " + why.message());
  } else {
    const std::string dir(resolved);
    std::free(resolved);
    if (::access(dir.c_str(), X_OK) != 0) {
      const std::error_code why = connector::lastError();
      report.problem(Stage::Launch,
                     "workspace " + quotedPath(dir) + " cannot be entered: " + why.message());
    } else {
      report.ok("workspace " + escaped(dir) + (dir != config.Workspace ? " (resolved)" : ""));
    }
  }
}

// Whether the system would run the executable of status `st`: its file
// system and its mode.
void checkExecutableMode(Report& report, const std::string& exe, const struct stat& st) {
  struct statvfs fs {};
  if (::statvfs(exe.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
    const std::string point = mountPointOf(exe);
    report.problem(Stage::Launch,
                   "executable " + quotedPath(exe) + " lies on a file system mounted noexec" +
                       (point.empty() ? std::string() : " (on " + escaped(point) + ")") +
                       ": the system runs nothing from it, whatever the file's mode, and the "
                       "start fails (Permission denied); move the agent to another file "
                       "system, or, for a script, make its interpreter the executable and the "
                       "script its first argument");
  } else if (!isExecutable(exe, st)) {
    report.problem(Stage::Launch, "executable " + quotedPath(exe) +
                                      " has no execute permission (mode " + octal(st.st_mode) +
                                      "): chmod +x it");
  } else {
    report.ok("executable " + escaped(exe) + " may be executed (mode " + octal(st.st_mode) + ")");
  }
}

// What the executable's first bytes say: a compiled program, or a script
// whose #! line is judged.
void checkFirstLine(Report& report, const std::string& exe) {
  const auto bytes = head(exe);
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
  judgeInterpreterLine(report, std::string_view(*bytes).substr(0, bytes->find('\n')));
}

}  // namespace

void checkLaunch(Report& report, const connector::Config& config,
                 const connector::Assignment* job) {
  if (job != nullptr && !connector::AgentInputLine(*job)) {
    report.problem(Stage::Launch, "the job's line for the agent's standard input would exceed " +
                                      std::to_string(protocol::kMaxInputLine) +
                                      " bytes (the characters < > & are written as 6-byte "
                                      "escapes); shorten its texts");
  }

  checkWorkspace(report, config);
  const std::string& exe = config.Executable;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    const std::error_code why = connector::lastError();
    report.problem(Stage::Launch, "executable " + quotedPath(exe) + ": " + why.message());
    return;
  }
  checkExecutableMode(report, exe, st);
  checkFirstLine(report, exe);
}

}  // namespace check
