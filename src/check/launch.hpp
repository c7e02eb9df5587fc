#pragma once

#include <string>
#include <string_view>

#include "check/report.hpp"
#include "records/records.hpp"

// What the agent's start would meet: its environment, workspace,
// executable and #! line.
namespace check {

// The agent's PATH as its environment gives it: "/usr/bin:/bin".
std::string_view agentPath();

// The agent's whole environment for a sentence: "PATH=/usr/bin:/bin and LANG=C.UTF-8".
std::string agentEnvironmentText();

// What the start of the agent would meet: the input line's size, the
// workspace, the executable's permission and its first bytes (a #! line with
// a carriage return or an interpreter outside the agent's PATH).
// `job` may be absent when it could not be read.
void checkLaunch(Report& report, const connector::Config& config, const connector::Assignment* job);

// A script's "#!" line taken apart as the kernel, and then env, take it,
// without looking at any file.
struct InterpreterLine {
  bool carriageReturn = false;  // the line ends in one; nothing else is taken apart then
  std::string interpreter;      // after "#!" and blanks, up to the next blank; may be empty
  std::string argument;         // the rest of the line, blanks around it removed: one argument
  bool viaEnv = false;          // the interpreter is an env ("/env" ends its name)
  // With env: the argument holds several words and no -S, so env takes them
  // all as one program name.
  bool unsplit = false;
  // With env: the first word of the argument that is no option and no
  // setting (NAME=value), which env looks for; empty when there is none.
  std::string program;
};

// `line`, which begins with "#!" and holds no line feed, taken apart.
InterpreterLine parseInterpreterLine(std::string_view line);

}  // namespace check
