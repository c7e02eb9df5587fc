// The built-in agent, run as the real executable in "fixture-agent" mode.

#include "cli/fixture_agent.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "testutil.hpp"

namespace {

using testutil::Outcome;

// Expected output is spelled out here rather than taken from the agent's code, so a change of
// wording, key order or line feed in the agent makes these tests fail.
const std::string kProgressLine =
    "{\"kind\":\"PROGRESS\",\"text\":\"Local fixture received task context.\"}\n";

std::string resultLine(const std::string& escapedTitle) {
  return "{\"kind\":\"RESULT\",\"text\":\"Fixture result for: " + escapedTitle +
         ". Local delivery proof, not AI execution.\"}\n";
}

// One AgentInput as the process adapter writes it, line feed included.
std::string inputLine(const std::string& title) {
  return "{\"jobId\":\"job-1\",\"generation\":1,\"taskTitle\":\"" + title +
         "\",\"taskNotes\":\"\",\"instructions\":\"Do it\",\"definitionOfDone\":\"Done\"}\n";
}

Outcome runAgent(const std::string& input, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{testutil::connectorExe(), "fixture-agent"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return testutil::runProgram(argv, input);
}

// The empty standard output matters as much as the status: the progress line must not appear
// before the whole input has been accepted.
void expectRefused(const Outcome& got) {
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, cli::kFailureLine);
}

TEST(FixtureAgent, AnswersWithProgressThenResultBuiltFromTheTitle) {
  const struct {
    const char* name;
    std::string input;
    std::string title;  // as the result line carries it
  } cases[] = {
      {"input line", inputLine("Prove local task delivery"), "Prove local task delivery"},
      {"null leaves the title empty", "null", ""},
      {"title is not trimmed", inputLine("  spaced  "), "  spaced  "},
      {"html characters escaped", inputLine("a<b>c&d"), "a\\u003cb\\u003ec\\u0026d"},
      {"escapes in the input decoded", inputLine("tab\\there \\u00e9"), "tab\\there \xc3\xa9"},
      {"member names under case folding", "{\"TASKTITLE\":\"Loud\"}", "Loud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = runAgent(c.input);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, kProgressLine + resultLine(c.title));
    EXPECT_EQ(got.err, "");
  }
}

TEST(FixtureAgent, ExtraArgumentsChangeNothing) {
  const Outcome got = runAgent(inputLine("T"), {"--verbose", "", "another"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, kProgressLine + resultLine("T"));
}

// The accepted inputs above end in a line feed or in nothing, so white space after the value is
// fine while a second value or a stray x is not. Empty input is refused although null is accepted,
// and 1.0 is refused for the generation although its value is whole.
TEST(FixtureAgent, RefusesInputThatIsNotExactlyOneAgentInput) {
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"blanks only", " \n\t\n"},
      {"not JSON", "hello\n"},
      {"second value after the line", inputLine("T") + "{}\n"},
      {"trailing text", inputLine("T") + "x"},
      {"member that names no field", "{\"taskTitle\":\"T\",\"priority\":1}"},
      {"object for a text", "{\"taskTitle\":{\"a\":1}}"},
      {"wrongly typed generation", "{\"generation\":\"1\"}"},
      {"fractional generation", "{\"generation\":1.0}"},
      {"array instead of object", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(runAgent(c.input));
  }
}

// The input line for `title`, padded with spaces before its line feed to `size` bytes.
std::string paddedInputLine(const std::string& title, std::size_t size) {
  std::string line = inputLine(title);
  line.pop_back();
  // The line feed was taken off first, so it can go back on as the last byte: for 64000 the text
  // is padded to 63999 bytes. A size below the unpadded length would cut the JSON instead.
  line.resize(size - 1, ' ');
  line.push_back('\n');
  return line;
}

// Padding counts towards the limit. Both inputs carry the same valid JSON and differ by one space,
// so the second refusal can come from the size alone.
TEST(FixtureAgent, InputLimitIs64000Bytes) {
  const std::string fits = paddedInputLine("Padded", 64000);
  ASSERT_EQ(fits.size(), 64000u);
  const Outcome ok = runAgent(fits);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, kProgressLine + resultLine("Padded"));

  const std::string over = paddedInputLine("Padded", 64001);
  ASSERT_EQ(over.size(), 64001u);
  expectRefused(runAgent(over));
}

// An input that never ends is refused once 64001 bytes have arrived: the agent
// must not wait for an end of file.
TEST(FixtureAgent, StopsReadingAnEndlessInput) {
  // The shell takes the argument after the script as $0, here the executable's path, and exec puts
  // the agent in the shell's place, so the status seen is the agent's own.
  const Outcome got = testutil::runProgram(
      {"/bin/sh", "-c", "exec \"$0\" fixture-agent </dev/zero", testutil::connectorExe()});
  expectRefused(got);
}

// A failed first write is reported; the process does not claim success.
TEST(FixtureAgent, FailedWriteOfStandardOutputFails) {
  // Writes to /dev/full fail with ENOSPC. A pipeline ends with the status of its last command,
  // which is the agent, and printf '%s' passes the line on without interpreting its backslashes or
  // percent signs.
  const std::string script = "printf '%s' \"$1\" | \"$0\" fixture-agent >/dev/full";
  const Outcome got =
      testutil::runProgram({"/bin/sh", "-c", script, testutil::connectorExe(), inputLine("T")});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, cli::kFailureLine);
}

TEST(LineWriterTest, WritesOneJsonLineToAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int readEnd = fds[0], writeEnd = fds[1];
  const cli::LineWriter writer(writeEnd);
  ASSERT_EQ(writer.Write(connector::Output{"PROGRESS", "half <way>"}), std::error_code());
  // Stays below the pipe's capacity: nothing reads until both lines are written.
  ASSERT_EQ(writer.Write(connector::Output{"RESULT", std::string(50000, 'r')}), std::error_code());
  ::close(writeEnd);
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(readEnd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    // Zero bytes means end of file, which arrives because the write end was closed above; with it
    // still open this loop would block.
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(readEnd);
  EXPECT_EQ(got, R"({"kind":"PROGRESS","text":"half \u003cway\u003e"})"
                 "\n"
                 R"({"kind":"RESULT","text":")" +
                     std::string(50000, 'r') + "\"}\n");
}

TEST(LineWriterTest, ReportsTheWriteFailure) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the whole test
  // program before the write could return EPIPE. The earlier handling is put back afterwards for
  // the tests that follow.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  const std::error_code ec = cli::LineWriter(fds[1]).Write(connector::Output{"RESULT", "x"});
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(fds[1]);
  EXPECT_EQ(ec, std::errc::broken_pipe);
  EXPECT_EQ(cli::LineWriter(-1).Write(connector::Output{}), std::errc::bad_file_descriptor);
}

}  // namespace
