// The checker against the connector, on agents made by a seeded generator:
// each agent is judged by `vantorin-check agent` and run by `vantorin-connect
// local-test`, through the built executables. They must agree on the outcome
// and on the outputs kept, and the rule the checker names must be the one the
// generator built the agent to break, which is what stopped local-test.
//
// The generator knows each line it writes: its bytes, whether it reads into
// an output, and which rule it breaks otherwise. From that alone it works out,
// byte by byte, where the reading stops (a line too long, the output's total
// limit crossed at a line end or within a line) and which line or which exit
// ends the job. Only the record's room is left to the run: whether escaped
// texts fill the record depends on its exact JSON form, so where the checker
// names that rule, it must have been within reach, and local-test must have
// kept exactly the outputs before it.
//
// CI runs the fixed seed below. A longer run, with a seed of your own:
//   build/dev/tests/differential_agents_test --seed=S --cases=N

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.hpp"
#include "records/records.hpp"
#include "scene.hpp"
#include "testutil.hpp"

namespace {

using testutil::Outcome;

// The protocol's limits, written out again on purpose: a test that took them
// from the code could not catch a changed one.
constexpr std::size_t kMaxLine = 64000;        // bytes of a line with its line end
constexpr std::size_t kOutputLimit = 1000001;  // all output stays below this
constexpr std::size_t kMaxCodePoints = 12000;  // of an output's text
constexpr std::size_t kMaxOutputs = 99;        // per run
constexpr std::int64_t kMaxRecordBytes = 2000000;

std::uint64_t gSeed = 20261217;
int gCases = 32;

using Rng = std::mt19937_64;

std::size_t below(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
bool chance(Rng& rng, int percent) { return below(rng, 100) < static_cast<std::size_t>(percent); }

// What ends an agent's job, when it ends otherwise than FINISHED, by the
// words the checker uses for it.
enum class Stop {
  None,  // FINISHED
  Syntax,
  ByteOrderMark,
  TrailingText,
  NotAnObject,
  UnknownMember,
  WrongType,
  EmptyText,
  TooManyCodePoints,
  UnknownKind,
  TooManyOutputs,
  AfterFinal,
  LineTooLong,
  OutputTooLarge,
  NoRoom,
  ExitStatus,
  Signal,
  TimeOut,
  OutputHeldOpen,
  ErrorHeldOpen,
  NoFinal,
};

// The words of the checker's outcome line for each way a job ends.
std::string wordsFor(Stop stop, int code) {
  switch (stop) {
    case Stop::None:
      return "";
    case Stop::Syntax:
      return "not valid JSON at ";
    case Stop::ByteOrderMark:
      return "it begins with a UTF-8 byte order mark";
    case Stop::TrailingText:
      return "something follows the JSON object";
    case Stop::NotAnObject:
      return ", not a JSON object in braces";
    case Stop::UnknownMember:
      return "unknown member \"extra\"";
    case Stop::WrongType:
      return "\"text\" holds a number; it must be";
    case Stop::EmptyText:
      return "\"text\" is empty or left out";
    case Stop::TooManyCodePoints:
      return "\"text\" holds 12001 characters; at most 12000 are allowed";
    case Stop::UnknownKind:
      return "\"kind\" is \"";
    case Stop::TooManyOutputs:
      return "output number 100: a run may hand over at most 99 outputs";
    case Stop::AfterFinal:
      return "after the RESULT or QUESTION: nothing may follow the final output";
    case Stop::LineTooLong:
      return "a line that does not fit in 64000 bytes with its line end";
    case Stop::OutputTooLarge:
      return "the output reached 1000001 bytes; it must stay below that";
    case Stop::NoRoom:
      return "no room left in the job's record";
    case Stop::ExitStatus:
      return "the agent ended with status " + std::to_string(code);
    case Stop::Signal:
      return "the agent ended with signal " + std::to_string(code);
    case Stop::TimeOut:
      return "the time-out of 1 s struck";
    case Stop::OutputHeldOpen:
      return "standard output was still open after the agent exited";
    case Stop::ErrorHeldOpen:
      return "the agent exited 0, but its standard input or standard error was still open";
    case Stop::NoFinal:
      return "the agent exited 0 without writing a RESULT or QUESTION";
  }
  return "?";
}

// One line of an agent's standard output, and what it is once read.
struct Line {
  std::string content;       // without its line end
  std::string end;           // "\n", "\r\n", or "" for a last line without one
  std::string kind;          // the kind of the output it reads into; empty when it reads into none
  Stop breaks = Stop::None;  // the rule it breaks when read, where it reads into no output
  std::string text;          // the output's text, as the connector keeps it
};

// How the agent ends once it has written its output.
enum class Tail { Exit, Signal, Sleep, HelperHoldingOutput, HelperHoldingError };

struct Agent {
  std::string name;  // what the generator made, for a failure's message
  std::vector<Line> lines;
  Tail tail = Tail::Exit;
  int code = 0;            // the exit status, or the signal
  bool fillsRoom = false;  // escaped texts that may fill the record
};

// The code points a text may be made of: plain, escaped in the record (< >
// &), beyond ASCII, beyond the Basic Multilingual Plane, a line separator,
// and characters JSON must escape.
const char32_t kCodePoints[] = {U'a',  U'Z',      U'7',      U' ',          U'<',      U'>',
                                U'&',  U'\u00e9', U'\u20ac', U'\U0001F600', U'\u2028', U'\t',
                                U'\n', U'"',      U'\\',     U'\x01',       U'/'};

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A \uXXXX escape of the UTF-16 code unit `unit`.
void appendEscape(std::string& out, std::uint16_t unit) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
  out += escape;
}

// A JSON string of `text`, each character written raw or, now and then, as
// an escape: the connector must read both alike.
std::string jsonString(const std::u32string& text, Rng& rng) {
  std::string out = "\"";
  for (const char32_t c : text) {
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || chance(rng, 5)) {
      if (c >= 0x10000) {
        const char32_t v = c - 0x10000;
        appendEscape(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
        appendEscape(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
      } else {
        appendEscape(out, static_cast<std::uint16_t>(c));
      }
    } else {
      appendUtf8(out, c);
    }
  }
  return out + "\"";
}

std::u32string randomText(Rng& rng, std::size_t codePoints) {
  std::u32string text;
  for (std::size_t i = 0; i < codePoints; ++i) {
    text += kCodePoints[below(rng, std::size(kCodePoints))];
  }
  return text;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) appendUtf8(out, c);
  return out;
}

// An output line that reads into `kind` and `text`: the members in either
// order, now and then a name in other letter case (matched by case folding),
// blanks between the tokens, or an earlier duplicate that the later one
// overrides.
Line outputLine(Rng& rng, const std::string& kind, const std::u32string& text) {
  const std::string blank = chance(rng, 20) ? " " : "";
  std::string kindMember = std::string(chance(rng, 10) ? "\"KIND\"" : "\"kind\"") + blank + ":" +
                           blank + "\"" + kind + "\"";
  if (chance(rng, 5)) kindMember = "\"kind\":\"QUESTION\"," + kindMember;
  const std::string textMember =
      std::string(chance(rng, 10) ? "\"Text\"" : "\"text\"") + ":" + blank + jsonString(text, rng);
  Line line;
  line.content = chance(rng, 50) ? "{" + kindMember + "," + textMember + "}"
                                 : "{" + blank + textMember + "," + kindMember + blank + "}";
  line.end = chance(rng, 20) ? "\r\n" : "\n";
  line.kind = kind;
  line.text = utf8(text);
  return line;
}

// A PROGRESS line of exactly `bytes` bytes with its line end, padded with
// blanks inside the object, which change nothing of the output.
Line paddedLine(std::size_t bytes, const std::string& end = "\n") {
  Line line;
  const std::string head = "{\"kind\":\"PROGRESS\",\"text\":\"pad\"";
  line.content = head + std::string(bytes - head.size() - 1 - end.size(), ' ') + "}";
  line.end = end;
  line.kind = "PROGRESS";
  line.text = "pad";
  return line;
}

// An empty line, which the connector skips.
Line emptyLine(const std::string& end) {
  Line line;
  line.end = end;
  return line;
}

Line breakingLine(std::string content, Stop breaks) {
  Line line;
  line.content = std::move(content);
  line.end = "\n";
  line.breaks = breaks;
  return line;
}

// A line that breaks a rule of reading or of the output rule.
Line badLine(Rng& rng) {
  switch (below(rng, 10)) {
    case 0:
      return breakingLine("Working on it...", Stop::Syntax);
    case 1:
      return breakingLine("{\"kind\":\"PROGRESS\",\"text\":\"unfinished\"", Stop::Syntax);
    case 2:
      return breakingLine("\xEF\xBB\xBF{\"kind\":\"PROGRESS\",\"text\":\"a\"}",
                          Stop::ByteOrderMark);
    case 3:
      return breakingLine("{\"kind\":\"PROGRESS\",\"text\":\"a\"} and more", Stop::TrailingText);
    case 4:
      return breakingLine("[\"PROGRESS\",\"a\"]", Stop::NotAnObject);
    case 5:
      return breakingLine("{\"kind\":\"PROGRESS\",\"text\":\"a\",\"extra\":1}",
                          Stop::UnknownMember);
    case 6:
      return breakingLine("{\"kind\":\"PROGRESS\",\"text\":5}", Stop::WrongType);
    case 7:
      return breakingLine(chance(rng, 50) ? "{\"kind\":\"RESULT\",\"text\":\"\"}"
                                          : "{\"kind\":\"RESULT\",\"text\":null}",
                          Stop::EmptyText);
    case 8: {
      Line line = outputLine(rng, "PROGRESS", randomText(rng, kMaxCodePoints + 1));
      line.kind.clear();
      line.breaks = Stop::TooManyCodePoints;
      return line;
    }
    default:
      return breakingLine("{\"kind\":\"result\",\"text\":\"done\"}", Stop::UnknownKind);
  }
}

// Progress lines, now and then an empty one, which is skipped.
void addProgress(Agent& a, Rng& rng, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (chance(rng, 10)) a.lines.push_back(emptyLine(chance(rng, 50) ? "\r\n" : "\n"));
    a.lines.push_back(outputLine(rng, "PROGRESS", randomText(rng, 1 + below(rng, 40))));
  }
}

void addFinal(Agent& a, Rng& rng) {
  a.lines.push_back(outputLine(rng, chance(rng, 70) ? "RESULT" : "QUESTION",
                               randomText(rng, 1 + below(rng, 40))));
}

// Blank-padded lines that bring the output to `total` bytes; the last one
// is `last`, whose own bytes count within the total.
void fillTo(Agent& a, std::size_t total, Line last) {
  std::size_t used = 0;
  for (const Line& l : a.lines) used += l.content.size() + l.end.size();
  const std::size_t lastBytes = last.content.size() + last.end.size();
  std::size_t left = total - used - lastBytes;
  while (left > 0) {
    // No line near the limit of a line, and none too small to hold a PROGRESS.
    std::size_t bytes = std::min<std::size_t>(left, 60000);
    if (left - bytes > 0 && left - bytes < 100) bytes -= 100;
    a.lines.push_back(paddedLine(bytes));
    left -= bytes;
  }
  a.lines.push_back(std::move(last));
}

// One agent, made from `rng`.
Agent makeAgent(Rng& rng) {
  Agent a;
  switch (below(rng, 13)) {
    case 0:
    case 1:
      a.name = "outputs and a final one";
      addProgress(a, rng, below(rng, 6));
      addFinal(a, rng);
      if (chance(rng, 30)) a.lines.push_back(emptyLine("\n"));
      if (chance(rng, 30)) a.lines.back().end = "";
      break;
    case 2:
    case 3:
      a.name = "a line that breaks a rule";
      addProgress(a, rng, below(rng, 4));
      a.lines.push_back(badLine(rng));
      addFinal(a, rng);
      break;
    case 4:
      a.name = "a text of 12000 characters";
      addProgress(a, rng, below(rng, 2));
      a.lines.push_back(outputLine(rng, "RESULT", randomText(rng, kMaxCodePoints)));
      break;
    case 5: {
      const std::size_t outputs = kMaxOutputs - 1 + below(rng, 3);  // 98, 99 or 100
      a.name = std::to_string(outputs) + " outputs";
      addProgress(a, rng, outputs - 1);
      addFinal(a, rng);
      break;
    }
    case 6:
      a.name = "an output after the final one";
      addProgress(a, rng, below(rng, 3));
      addFinal(a, rng);
      if (chance(rng, 30)) a.lines.push_back(emptyLine("\n"));
      a.lines.push_back(outputLine(rng, chance(rng, 50) ? "PROGRESS" : "RESULT",
                                   randomText(rng, 1 + below(rng, 10))));
      break;
    case 7: {
      // 63999 and 64000 bytes with the line end fit; one more does not.
      const bool crlf = chance(rng, 50);
      const std::size_t bytes = kMaxLine - 1 + below(rng, 3);
      a.name = "a line of " + std::to_string(bytes) + " bytes" + (crlf ? " with CR LF" : "");
      addProgress(a, rng, below(rng, 3));
      a.lines.push_back(paddedLine(bytes, crlf ? "\r\n" : "\n"));
      addFinal(a, rng);
      break;
    }
    case 8: {
      // The whole output at 1,000,000 bytes, at 1,000,001, or crossing the
      // limit within the final line.
      const std::size_t over = below(rng, 3);
      Line last = outputLine(rng, "RESULT", randomText(rng, 5 + below(rng, 20)));
      const std::size_t lastBytes = last.content.size() + last.end.size();
      const std::size_t total = over == 0   ? kOutputLimit - 1
                                : over == 1 ? kOutputLimit
                                            : kOutputLimit + lastBytes / 2;
      a.name = "an output of " + std::to_string(total) + " bytes";
      addProgress(a, rng, below(rng, 3));
      fillTo(a, total, std::move(last));
      break;
    }
    case 9: {
      // Texts of "<", six bytes each in the record: near its room to close.
      const std::size_t outputs = 26 + below(rng, 4);
      a.name = std::to_string(outputs) + " outputs of 12000 \"<\"";
      for (std::size_t i = 0; i < outputs; ++i) {
        a.lines.push_back(outputLine(rng, "PROGRESS", std::u32string(kMaxCodePoints, U'<')));
      }
      addFinal(a, rng);
      a.fillsRoom = true;
      break;
    }
    case 10: {
      const int codes[] = {1, 2, 3, 126, 127};
      a.tail = Tail::Exit;
      a.code = codes[below(rng, std::size(codes))];
      a.name = "exit " + std::to_string(a.code);
      addProgress(a, rng, below(rng, 3));
      if (chance(rng, 50)) addFinal(a, rng);
      break;
    }
    case 11: {
      a.tail = Tail::Signal;
      a.code = chance(rng, 50) ? SIGTERM : SIGKILL;
      a.name = "signal " + std::to_string(a.code);
      addProgress(a, rng, below(rng, 3));
      if (chance(rng, 50)) addFinal(a, rng);
      break;
    }
    default: {
      // The slow ends, each one at most a second or two: few of them.
      const Tail tails[] = {Tail::Sleep, Tail::HelperHoldingOutput, Tail::HelperHoldingError,
                            Tail::Exit};
      a.tail = tails[below(rng, std::size(tails))];
      a.name = a.tail == Tail::Sleep                 ? "a time-out"
               : a.tail == Tail::HelperHoldingOutput ? "a helper holding standard output"
               : a.tail == Tail::HelperHoldingError  ? "a helper holding standard error"
                                                     : "no final output";
      addProgress(a, rng, below(rng, 3));
      if (a.tail != Tail::Exit) addFinal(a, rng);
      break;
    }
  }
  return a;
}

// Two agents on which the checker once disagreed with the connector, before
// the random ones: escaped texts that fill the record before a RESULT, and
// an output whose total crosses its limit within a line.
std::vector<Agent> knownAgents() {
  Rng rng(1);
  std::vector<Agent> agents;
  Agent room;
  room.name = "36 outputs of 11000 \"<\", then a RESULT";
  for (int i = 0; i < 36; ++i) {
    room.lines.push_back(outputLine(rng, "PROGRESS", std::u32string(11000, U'<')));
  }
  room.lines.push_back(outputLine(rng, "RESULT", U"done"));
  room.fillsRoom = true;
  agents.push_back(room);

  Agent cut;
  cut.name = "the total crossed within line 17";
  for (int i = 0; i < 16; ++i) cut.lines.push_back(paddedLine(62000));
  cut.lines.push_back(paddedLine(30000));
  cut.lines.push_back(outputLine(rng, "RESULT", U"done"));
  agents.push_back(cut);
  return agents;
}

// What local-test does with an agent, worked out from how it was made.
struct Expected {
  Stop stop = Stop::None;
  std::size_t line = 0;  // the line that stops it, where one does
  bool withinLine = false;
  std::size_t kept = 0;   // the outputs kept, the final one not counted
  std::string finalKind;  // when it finishes
  std::size_t finalLine = 0;
};

// Reads the agent's lines as the connector's splitter and rules do: byte
// offsets against the line's and the total's limits, then each line's
// verdict and the emit rules, then the agent's end.
Expected expect(const Agent& a) {
  Expected e;
  std::size_t offset = 0;
  std::size_t outputs = 0;
  bool afterFinal = false;
  for (std::size_t i = 0; i < a.lines.size(); ++i) {
    const Line& line = a.lines[i];
    const std::size_t number = i + 1;
    const std::size_t bytes = line.content.size() + line.end.size();
    // The line buffer fills up without a line feed before the total's limit
    // is reached (at the same byte, the line's limit is named).
    if (bytes > kMaxLine && offset + kMaxLine <= kOutputLimit) {
      e.stop = Stop::LineTooLong;
      return e;
    }
    // The total's limit falls within this line, or at its end: what was
    // read of it is the last piece handed over.
    const bool limit = offset + bytes >= kOutputLimit;
    const std::size_t piece = limit ? kOutputLimit - offset : bytes;
    offset += bytes;
    if (piece < line.content.size()) {
      // Cut within its content: it cannot read, and the limit stops it.
      e.stop = Stop::OutputTooLarge;
      e.line = number;
      e.withinLine = true;
      return e;
    }
    const bool cutInLineEnd = piece < bytes;
    if (!line.content.empty()) {
      if (line.breaks != Stop::None) {
        // A piece that does not read, at the limit, is the limit's.
        e.stop = cutInLineEnd ? Stop::OutputTooLarge : line.breaks;
        e.line = number;
        e.withinLine = cutInLineEnd;
        return e;
      }
      if (outputs >= kMaxOutputs || afterFinal) {
        e.stop = outputs >= kMaxOutputs ? Stop::TooManyOutputs : Stop::AfterFinal;
        e.line = number;
        return e;
      }
      ++outputs;
      if (line.kind == "PROGRESS") {
        ++e.kept;
      } else {
        afterFinal = true;
        e.finalKind = line.kind;
        e.finalLine = number;
      }
    }
    if (limit) {
      e.stop = Stop::OutputTooLarge;
      return e;
    }
  }
  switch (a.tail) {
    case Tail::Exit:
      if (a.code != 0) {
        e.stop = Stop::ExitStatus;
      } else if (!afterFinal) {
        e.stop = Stop::NoFinal;
      }
      return e;
    case Tail::Signal:
      e.stop = Stop::Signal;
      return e;
    case Tail::Sleep:
      e.stop = Stop::TimeOut;
      return e;
    case Tail::HelperHoldingOutput:
      e.stop = Stop::OutputHeldOpen;
      return e;
    case Tail::HelperHoldingError:
      e.stop = Stop::ErrorHeldOpen;
      return e;
  }
  return e;
}

// The agent's files in `dir`: its output, and a script that writes it and
// then ends as it was made to.
void writeAgent(const Agent& a, const testutil::TempDir& dir) {
  std::string output;
  for (const Line& l : a.lines) output += l.content + l.end;
  testutil::writeFile(dir.path("output"), output);
  std::string script = "#!/bin/sh\ncat '" + dir.path("output") + "'\n";
  switch (a.tail) {
    case Tail::Exit:
      script += "exit " + std::to_string(a.code) + "\n";
      break;
    case Tail::Signal:
      script += "kill -" + std::to_string(a.code) + " $$\nsleep 5\n";
      break;
    case Tail::Sleep:
      script += "exec sleep 30\n";
      break;
    case Tail::HelperHoldingOutput:
      script += "sleep 5 &\n";
      break;
    case Tail::HelperHoldingError:
      script += "sleep 5 >/dev/null &\n";
      break;
  }
  testutil::writeFile(dir.path("agent"), script, 0755);
  testutil::writeFile(
      dir.path("config.json"),
      testutil::configText(dir.path("agent"), dir.path(), a.tail == Tail::Sleep ? 1 : 60));
  testutil::writeFile(dir.path("job.json"), testutil::jobText());
}

// The line of `text` that starts with `prefix`, or empty.
std::string lineStarting(const std::string& text, const std::string& prefix) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    const std::string line = text.substr(start, lf - start);
    if (line.starts_with(prefix)) return line;
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return "";
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Judges one agent both ways; every disagreement is a failure that names
// the agent, and the seed that made it.
void judge(const Agent& a, const std::string& where) {
  SCOPED_TRACE(where + ": " + a.name);
  testutil::TempDir dir(testutil::TempDir::Backing::Memory);
  writeAgent(a, dir);
  const Expected want = expect(a);
  const std::string state = dir.path("state");
  // Both at once: they share nothing but the agent's files, which they only read.
  testutil::Running local({testutil::connectorExe(), "local-test", dir.path("config.json"),
                           dir.path("job.json"), state},
                          dir.path("local-out"), dir.path("local-err"));
  const Outcome checked = testutil::runProgram(
      {testutil::checkExe(), "agent", dir.path("config.json"), dir.path("job.json")});
  const Outcome ran = local.wait();

  const std::string outcome = lineStarting(checked.out, "Outcome: ");
  std::printf("%s: %s: %s\n", where.c_str(), a.name.c_str(),
              outcome.empty() ? checked.out.c_str() : outcome.substr(9, 150).c_str());
  const bool checkerFinished = checked.status == 0;
  const bool localFinished = ran.status == 0;
  EXPECT_EQ(checkerFinished, localFinished)
      << "DISAGREEMENT\nchecker: " << outcome << "\nlocal-test: " << ran.status;

  connector::Record record;
  std::vector<std::string> names = testutil::entries(state + "/private-state");
  std::erase(names, "connector.lock");
  ASSERT_EQ(names.size(), 1u) << checked.out;
  ASSERT_EQ(
      connector::DecodeStrict(testutil::readFile(state + "/private-state/" + names[0]), record),
      std::error_code());
  const std::size_t progress = static_cast<std::size_t>(
      std::count_if(record.Events.begin(), record.Events.end(),
                    [](const connector::Event& e) { return e.Kind == "PROGRESS"; }));
  // The outputs agent reported accepted are those local-test kept.
  EXPECT_EQ(count(checked.out, ": accepted PROGRESS "), progress) << outcome;

  Stop stop = want.stop;
  std::size_t line = want.line;
  bool withinLine = want.withinLine;
  if (a.fillsRoom && outcome.find(wordsFor(Stop::NoRoom, 0)) != std::string::npos) {
    // The room ran out before what the generator knows of: it must have
    // been within reach, and local-test kept the outputs before it.
    stop = Stop::NoRoom;
    line = progress + 1;
    withinLine = false;
    const std::int64_t recordBytes =
        static_cast<std::int64_t>(testutil::readFile(state + "/private-state/" + names[0]).size());
    const std::int64_t next = static_cast<std::int64_t>(
        connector::ToJSON(connector::Output{"PROGRESS", a.lines[line - 1].text})->size());
    EXPECT_GT(recordBytes + next, kMaxRecordBytes - 3000);
    EXPECT_LT(progress, want.kept);
  }
  if (stop == Stop::None) {
    EXPECT_EQ(record.Phase, "FINISHED");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(outcome, "Outcome: local-test would record FINISHED (the " + want.finalKind +
                           " on line " + std::to_string(want.finalLine) + ").");
    EXPECT_EQ(progress, want.kept);
    return;
  }
  EXPECT_EQ(record.Phase, "FAILED");
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(outcome.starts_with("Outcome: local-test would record FAILED: ")) << outcome;
  const std::string words = wordsFor(stop, a.code);
  EXPECT_NE(outcome.find(words), std::string::npos)
      << "the rule named is not the one that stopped local-test\nwanted: " << words
      << "\ngot: " << outcome;
  if (line != 0 && !withinLine) {
    EXPECT_NE(outcome.find("line " + std::to_string(line)), std::string::npos)
        << "wanted line " << line << "\ngot: " << outcome;
  }
  if (withinLine) {
    EXPECT_NE(outcome.find("(within line " + std::to_string(line) + ", which it cut off)"),
              std::string::npos)
        << outcome;
  }
  if (stop != Stop::NoRoom) {
    EXPECT_EQ(progress, want.kept);
  }
}

TEST(DifferentialAgents, CheckerAndLocalTestAgree) {
  std::printf("differential_agents_test: seed %llu, %d random agents (--seed=S --cases=N)\n",
              static_cast<unsigned long long>(gSeed), gCases);
  int n = 0;
  for (const Agent& a : knownAgents()) judge(a, "known agent " + std::to_string(++n));
  Rng rng(gSeed);
  for (int i = 1; i <= gCases; ++i) {
    judge(makeAgent(rng), "seed " + std::to_string(gSeed) + ", agent " + std::to_string(i));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--seed=")) gSeed = std::strtoull(argv[i] + 7, nullptr, 10);
    if (arg.starts_with("--cases=")) gCases = std::atoi(argv[i] + 8);
  }
  return RUN_ALL_TESTS();
}
