#include "adapter/agent_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/json.hpp"

namespace connector {
namespace {

std::string line(const std::string& text) {
  return R"({"kind":"PROGRESS","text":")" + text + "\"}";
}

// An output line is judged as the strict reader and the whole output rule
// judge it, UTF-8 test included, whatever the Output it is read into held
// before: the adapter reads every line into the same one.
TEST(ReadOutputLine, JudgesAsStrictReadingAndTheFullRuleWhateverTheOutputHeld) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes, one code point
  std::string euros;
  for (int i = 0; i < 12000; ++i) euros += euro;
  const std::vector<std::string> lines = {
      line("plain"),
      line("caf\xC3\xA9 <b> & \\\"q\\\" \\n"),
      line("\xFF stray \x80 bytes \xC0\xAF overlong \xED\xA0\x80 surrogate"),
      line("\\ud800 lone surrogate escape"),
      line(std::string(12000, 'x')),
      line(std::string(12001, 'x')),
      line(euros),
      line(euros + euro),
      line(""),
      R"({"kind":"PROGRESS","text":null})",
      R"({"kind":"PROGRESS"})",
      R"({"text":"no kind"})",
      R"({"kind":null,"text":"null kind"})",
      R"({"kind":"progress","text":"lower case"})",
      R"({"kind":"RESULT","text":"a","extra":1})",
      R"({"kind":"RESULT","text":"a")",
  };
  for (const std::string& l : lines) {
    SCOPED_TRACE(l.substr(0, 80));
    Output expected;
    Violation verdict = ReadStrict(l, expected);
    if (!verdict) verdict = expected.Check();

    Output fresh;
    const Violation freshVerdict = ReadOutputLine(l, fresh);
    EXPECT_EQ(freshVerdict.rule, verdict.rule);
    EXPECT_EQ(freshVerdict.failure, verdict.failure);
    EXPECT_EQ(freshVerdict.found, verdict.found);
    if (!verdict) {
      EXPECT_EQ(fresh, expected);
    }

    // Read over an output that held a text of invalid UTF-8 and another kind.
    Output used{"RESULT", "\xFF\xFE stale"};
    const Violation usedVerdict = ReadOutputLine(l, used);
    EXPECT_EQ(usedVerdict.rule, verdict.rule);
    EXPECT_EQ(usedVerdict.found, verdict.found);
    if (!verdict) {
      EXPECT_EQ(used, expected);
    }
  }
}

}  // namespace
}  // namespace connector
