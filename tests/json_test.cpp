/*
 * Pins down the JSON writers, the strict and plain readers and the syntax validator, mostly
 * through tables that pair an input with the exact text, value or error expected. Writing cases
 * compare whole strings, so member order, spacing and escapes all count. Reading cases start from
 * a default target, or from a filled one where it matters what null or a repeated member leaves
 * behind. Round trips then join the two sides. The last test runs the validator and both typed
 * readers over a directory of suite files found through a test setting. No test depends on another
 * having run.
 */
#include "records/json.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "sample_values.hpp"
#include "system/time.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using namespace std::string_literals;
using namespace samples;

// ---------------------------------------------------------------------------
// Writing

std::string json(const Output& output) {
  // A failed write is recorded here and turned into an empty string, so the caller's comparison
  // still runs and fails too, instead of reading a value that is not there.
  auto text = ToJSON(output);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Each pair holds a raw string and its complete JSON form, quotation marks included. The
// replacement rule works per byte: "a\xe2\x82z" holds two bytes of a three-byte sequence that
// never ends, so it becomes a, two U+FFFD and z, not one U+FFFD for the broken sequence.
TEST(WriteTest, EscapesExactlyTheListedCharacters) {
  // Forty bytes are more than two blocks of sixteen, so a special character after such a run is
  // met well inside a scan. The case with fifteen letters before U+2028 puts the first byte of
  // that character at offset 15 and the other two past offset 16.
  const std::string longPlain(40, 'a');
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    // A std::string, not a char pointer, so that a case such as "a\0b"s keeps its NUL and what
    // follows it.
    std::string text;
    std::string written;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f\x0b"s, R"("\u0001\u001f\u000b")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      // Not escaped: solidus, DEL and other non-ASCII characters.
      {"/\x7f", "\"/\x7f\""},
      {"é ☃ 😀 \u2027 \u202a", "\"é ☃ 😀 \u2027 \u202a\""},
      // One U+FFFD per byte that is not part of a valid sequence.
      {"\xff", "\"" + r + "\""},
      {"a\xe2\x82z", "\"a" + r + r + "z\""},              // truncated
      {"\xc0\x80", "\"" + r + r + "\""},                  // overlong
      {"\xed\xa0\x80", "\"" + r + r + r + "\""},          // encoded surrogate
      {"\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},  // above U+10FFFF
      {"\x80\xe9", "\"" + r + r + "\""},                  // stray bytes
      // Special characters inside and at the edges of long runs.
      {longPlain + "<" + longPlain, "\"" + longPlain + "\\u003c" + longPlain + "\""},
      {longPlain + "é\xff" + longPlain + "\n", "\"" + longPlain + "é" + r + longPlain + "\\n\""},
      {std::string(15, 'x') + "\u2028", "\"" + std::string(15, 'x') + "\\u2028\""},
  };
  for (const auto& c : cases) {
    // The trace names the case in any failure below it, which the line number alone would not do
    // inside a loop.
    SCOPED_TRACE(c.written);
    const std::string& expected = c.written;
    // Each string is written twice, as a member of a record and as an element of a list, since
    // both ways must escape alike.
    EXPECT_EQ(json(Output{"", c.text}), "{\"kind\":\"\",\"text\":" + expected + "}");
    EXPECT_EQ(ToJSONStrings(std::vector<std::string>{c.text}), "[" + expected + "]");
  }
}

// Long texts cross every internal block and chunk boundary: build one from
// pieces whose written form is known, in an order that shifts each kind of
// piece across those boundaries.
TEST(WriteTest, LongMixedTextIsWrittenPieceByPiece) {
  // Each piece is the bytes put in and the bytes expected out. Joining the written forms is
  // correct only because no piece can combine with its neighbour: the multi-byte ones are complete
  // sequences, and 0xff belongs to no UTF-8 sequence. A new piece must keep to this, so a lone
  // lead or continuation byte would not do.
  const std::pair<std::string, std::string> pieces[] = {
      {"a", "a"},
      {"plain words ", "plain words "},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"<", "\\u003c"},
      {"\"", "\\\""},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\xff", "\xEF\xBF\xBD"},
      {"\xe2\x80\xa9", "\\u2029"},
  };
  std::string text, expected;
  // A fixed start makes the text the same on every run, so a failure can be repeated.
  std::uint32_t state = 1;
  while (text.size() < 40000) {
    // A linear congruential step in unsigned 32-bit arithmetic, where overflow wraps by
    // definition. The index comes from the high half because the low bits of such a generator
    // repeat after short cycles. The first step gives 1103527590, whose high half is 16838, and
    // 16838 % 10 picks piece 8, the lone 0xff.
    state = state * 1103515245 + 12345;
    const auto& [in, written] = pieces[(state >> 16) % std::size(pieces)];
    text += in;
    expected += written;
  }
  EXPECT_EQ(ToJSONStrings(std::vector<std::string>{text}), "[\"" + expected + "\"]");
  Output back;
  ASSERT_EQ(DecodeStrict(*ToJSON(Output{"", text}), back), std::error_code());
  // The text does not come back unchanged: every 0xff was written as the three bytes of U+FFFD,
  // which adds two bytes each. The other pieces return at their own length.
  EXPECT_EQ(back.Text.size(), text.size() + (std::count(text.begin(), text.end(), '\xff') * 2));
}

// Builds an event whose ID and text both follow from the sequence number: 1 gives "7f3a:2:1" and
// the text step "1". The quotation marks in the text make the written form need escapes, and the
// 120000000 nanoseconds must be written as .12, without trailing zeros.
Event sampleEvent(std::int64_t sequence) {
  Event e;
  e.EventID = MakeEventID("7f3a", 2, sequence);
  e.JobID = "7f3a";
  e.Generation = 2;
  e.Sequence = sequence;
  e.Kind = "PROGRESS";
  e.Text = "step \"" + std::to_string(sequence) + "\"";
  e.CreatedAt = at(k20250304T050607, 120000000);
  return e;
}

TEST(WriteTest, RecordsAreCompactInFieldOrder) {
  // Left without its closing brace, so that a case can end the object at once or add the deadline
  // first. The lease time is written in its own offset, 10:00 at +02:00, not turned into UTC.
  const std::string assignmentJSON =
      R"({"jobId":"7f3a","generation":2,"accountId":"acct","deviceId":"dev","agentId":"agent",)"
      R"("leaseId":"lease-1","leaseExpiresAt":"2030-01-01T10:00:00+02:00",)"
      R"("taskTitle":"Title \u003c1\u003e","taskNotes":"notes\n","instructions":"do it \u0026 report",)"
      R"("definitionOfDone":"done ✓")";
  // Used both alone and inside the record's list, which checks that nesting changes nothing in an
  // event's form.
  const std::string eventJSON =
      R"({"eventId":"7f3a:2:1","jobId":"7f3a","generation":2,"sequence":1,"kind":"PROGRESS",)"
      R"("text":"step \"1\"","createdAt":"2025-03-04T05:06:07.12Z"})";

  Assignment withDeadline = sampleAssignment();
  withDeadline.DeadlineAt = at(k20300101T080000);
  // The negative timeout shows that the writer passes on the number as it stands and does not
  // judge whether it makes sense.
  Config config{"a", "d", "g", "/bin/agent", {"-v", "x y"}, "/w", -5};
  Record record{sampleAssignment(), "RUNNING", {sampleEvent(1)}, 1};

  // The records are written while the table is built; the loop only looks at the results. An
  // absent deadline drops its member altogether, while empty strings, zeros, empty lists and
  // default times are still written.
  const struct {
    const char* name;
    Result<std::string> written;
    std::string expected;
  } cases[] = {
      {"config", ToJSON(config),
       R"({"accountId":"a","deviceId":"d","agentId":"g","executable":"/bin/agent",)"
       R"("arguments":["-v","x y"],"workspace":"/w","timeoutSeconds":-5})"},
      {"empty config", ToJSON(Config{}),
       R"({"accountId":"","deviceId":"","agentId":"","executable":"","arguments":[],)"
       R"("workspace":"","timeoutSeconds":0})"},
      {"assignment without deadline", ToJSON(sampleAssignment()), assignmentJSON + "}"},
      {"assignment with deadline", ToJSON(withDeadline),
       assignmentJSON + R"(,"deadlineAt":"2030-01-01T08:00:00Z"})"},
      {"default assignment", ToJSON(Assignment{}),
       R"({"jobId":"","generation":0,"accountId":"","deviceId":"","agentId":"","leaseId":"",)"
       R"("leaseExpiresAt":"0001-01-01T00:00:00Z","taskTitle":"","taskNotes":"",)"
       R"("instructions":"","definitionOfDone":""})"},
      {"agent input", ToJSON(AgentInput::From(sampleAssignment())),
       R"({"jobId":"7f3a","generation":2,"taskTitle":"Title \u003c1\u003e","taskNotes":"notes\n",)"
       R"("instructions":"do it \u0026 report","definitionOfDone":"done ✓"})"},
      {"output", ToJSON(Output{"RESULT", "ok"}), R"({"kind":"RESULT","text":"ok"})"},
      {"event", ToJSON(sampleEvent(1)), eventJSON},
      {"record", ToJSON(record),
       R"({"assignment":)" + assignmentJSON + R"(},"phase":"RUNNING","events":[)" + eventJSON +
           R"(],"deliveredCount":1})"},
      {"extreme integers", ToJSON(Event{"", "", INT64_MIN, INT64_MAX, "", "", Time{}}),
       R"({"eventId":"","jobId":"","generation":-9223372036854775808,)"
       R"("sequence":9223372036854775807,"kind":"","text":"","createdAt":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(c.written.has_value());
    EXPECT_EQ(*c.written, c.expected);
  }
  EXPECT_EQ(ToJSONStrings(std::vector<std::string>{"acct", "dev", "job<", "7"}),
            R"(["acct","dev","job\u003c","7"])");
  // No strings still make a list, not an empty text or null.
  EXPECT_EQ(ToJSONStrings({}), "[]");
}

TEST(WriteTest, TimeOutOfRangeFailsTheWholeRecord) {
  // One second past the last second of year 9999, the first instant that no longer fits a
  // four-digit year.
  const Time tooLate = at(k99991231T235959 + 1);
  Assignment lease = sampleAssignment();
  lease.LeaseExpiresAt = tooLate;
  Assignment deadline = sampleAssignment();
  deadline.DeadlineAt = tooLate;
  Event event = sampleEvent(1);
  // The instant itself is the start of year 0, but an offset of one minute west moves the local
  // date back into the year before. The range therefore applies to the time as written, offset
  // included, and not to the instant alone.
  event.CreatedAt = at(k00000101T000000, 0, -1);
  // Only the second event is bad. The valid assignment and first event come before it, so the
  // error has to travel out of the list and discard what was already written.
  Record record{sampleAssignment(), "RUNNING", {sampleEvent(1), event}, 0};

  EXPECT_EQ(ToJSON(lease).error(), ErrInvalid);
  EXPECT_EQ(ToJSON(deadline).error(), ErrInvalid);
  EXPECT_EQ(ToJSON(event).error(), ErrInvalid);
  EXPECT_EQ(ToJSON(record).error(), ErrInvalid);
}

// ---------------------------------------------------------------------------
// Reading

TEST(ReadTest, ConfigCases) {
  const Config defaults{};
  // Rules worth knowing before changing a case: a top-level null reads like an empty object; a
  // later text or list replaces the earlier one; null clears a list but leaves a text or number as
  // it was; null inside a list of strings becomes an empty string. A number must be written as an
  // integer, so 10.0 and 1e1 are refused although both equal ten.
  const struct {
    std::string data;
    std::optional<Config> read;  // nothing: ErrInvalid
  } cases[] = {
      {"{}\n", defaults},
      {"null", defaults},
      {" \t\r\n{ } \n", defaults},
      {R"({"timeoutSeconds":10})", Config{"", "", "", "", {}, "", 10}},
      {R"({"AGENTID":"x"})", Config{"", "", "x", "", {}, "", 0}},
      // U+017F folds onto the capital S of the key as well as onto s.
      {"{\"timeout\xc5\xbf"
       "econds\":7}",
       Config{"", "", "", "", {}, "", 7}},
      {R"({"agentId":"first","agentId":"second"})", Config{"", "", "second", "", {}, "", 0}},
      {R"({"arguments":["a","b"],"arguments":["c"]})", Config{"", "", "", "", {"c"}, "", 0}},
      {R"({"arguments":["a",null,"b"]})", Config{"", "", "", "", {"a", "", "b"}, "", 0}},
      {R"({"arguments":["a"],"arguments":null})", defaults},
      {R"({"agentId":"kept","agentId":null,"timeoutSeconds":3,"timeoutSeconds":null})",
       Config{"", "", "kept", "", {}, "", 3}},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {R"({"timeoutSeconds":10.0})", std::nullopt},
      {R"({"timeoutSeconds":1e1})", std::nullopt},
      {R"({"timeoutSeconds":"10"})", std::nullopt},
      {R"({"timeoutSeconds":true})", std::nullopt},
      {R"({"timeoutSeconds":[10]})", std::nullopt},
      {R"({"agentId":1})", std::nullopt},
      {R"({"agentId":{}})", std::nullopt},
      {R"({"arguments":"a"})", std::nullopt},
      {R"({"arguments":[1]})", std::nullopt},
      {R"({"arguments":[[]]})", std::nullopt},
      {R"({"unknown":1})", std::nullopt},
      {R"({"agent_id":"x"})", std::nullopt},
      {"{} {}", std::nullopt},
      {"{}x", std::nullopt},
      {"{},", std::nullopt},
      {"null null", std::nullopt},
      {"[]", std::nullopt},
      {"\"x\"", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {"nul", std::nullopt},
      {"{", std::nullopt},
      {R"({"agentId":"x",})", std::nullopt},
      {R"({"agentId" "x"})", std::nullopt},
      {R"({agentId:"x"})", std::nullopt},
      {R"({"agentId":'x'})", std::nullopt},
      {"\xef\xbb\xbf{}", std::nullopt},  // a byte order mark is not whitespace
      {"\f{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Made anew for each case, so that nothing read by an earlier one can hide a member left
    // unset.
    Config config;
    const std::error_code ec = DecodeStrict(c.data, config);
    if (c.read) {
      ASSERT_EQ(ec, std::error_code());
      // The members are compared one by one, so a failure shows which of them differs.
      EXPECT_EQ(config.AccountID, c.read->AccountID);
      EXPECT_EQ(config.DeviceID, c.read->DeviceID);
      EXPECT_EQ(config.AgentID, c.read->AgentID);
      EXPECT_EQ(config.Executable, c.read->Executable);
      EXPECT_EQ(config.Arguments, c.read->Arguments);
      EXPECT_EQ(config.Workspace, c.read->Workspace);
      EXPECT_EQ(config.TimeoutSeconds, c.read->TimeoutSeconds);
    } else {
      // Only the error is checked. What a refused text leaves in the target is not fixed by this
      // test.
      EXPECT_EQ(ec, ErrInvalid);
    }
  }
}

TEST(ReadTest, MemberNamesMatchExactlyOrUnderSimpleCaseFolding) {
  // The string literals are split after some hex escapes because C++ lets such an escape run on
  // through every hex digit that follows: in "\xbfequence" the e would be taken into the escape.
  // Names that go on with a letter outside a to f need no split.
  const struct {
    std::string name;
    bool matches;  // whether it names "sequence" of an Event
  } cases[] = {
      {"sequence", true},
      {"SEQUENCE", true},
      {"SeQuEnCe", true},
      {"\\u0073equence", true},  // an escape, decoded before matching
      {"\\u0053EQUENCE", true},
      {"\xc5\xbf"
       "equence",
       true},  // U+017F LATIN SMALL LETTER LONG S
      {"\\u017fequence", true},
      {"\xc5\xbf"
       "EQUENCE",
       true},
      {"sequenc", false},
      {"sequencee", false},
      {"sequence ", false},
      {"se_quence", false},
      {"\xc3\x9f"
       "equence",
       false},  // U+00DF sharp s
      {"\xca\x83"
       "equence",
       false},  // U+0283 esh
      {"\xef\xbd\x93"
       "equence",
       false},  // U+FF53 fullwidth s
      {"\xc5"
       "equence",
       false},  // a lone lead byte reads as U+FFFD
      {"sequence\\u0000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event event;
    const std::error_code ec = DecodeStrict("{\"" + c.name + "\":5}", event);
    if (c.matches) {
      ASSERT_EQ(ec, std::error_code());
      EXPECT_EQ(event.Sequence, 5);
    } else {
      EXPECT_EQ(ec, ErrInvalid);
    }
  }
  // The Kelvin sign folds onto k; the other letters of each key fold as ASCII.
  Output output;
  // The Kelvin sign comes first as raw bytes, then as an escape. Both name kind, so the second
  // value replaces the first.
  ASSERT_EQ(DecodeStrict("{\"\xe2\x84\xaaIND\":\"RESULT\",\"\\u212aind\":\"PROGRESS\"}", output),
            std::error_code());
  EXPECT_EQ(output.Kind, "PROGRESS");
  // Folding to k is not enough: the whole name must match, and a prefix does not.
  EXPECT_EQ(DecodeStrict("{\"\xe2\x84\xaa\":1}", output), ErrInvalid);
  Assignment assignment;
  // Both spellings name the same member, so the later "b" wins as it would for an exact repeat.
  ASSERT_EQ(DecodeStrict(R"({"JOBID":"a","JobId":"b","LEASEEXPIRESAT":"2030-01-01T08:00:00Z"})",
                         assignment),
            std::error_code());
  EXPECT_EQ(assignment.JobID, "b");
  EXPECT_EQ(assignment.LeaseExpiresAt, at(k20300101T080000));
  // Case is the only freedom. Underscores and hyphens are not skipped, so snake and kebab
  // spellings are unknown members.
  EXPECT_EQ(DecodeStrict(R"({"job_id":"a"})", assignment), ErrInvalid);
  EXPECT_EQ(DecodeStrict(R"({"job-id":"a"})", assignment), ErrInvalid);
}

TEST(ReadTest, IntegersAreDecimalWithin64Bits) {
  const struct {
    const char* value;
    // Empty where the text must be refused. The two ends of the 64-bit range are read and the next
    // number beyond each is refused, neither wrapped nor clamped.
    std::optional<std::int64_t> read;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-17", -17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"100000000000000000000", std::nullopt},
      {"10.0", std::nullopt},
      {"1e1", std::nullopt},
      {"1E1", std::nullopt},
      {"0e0", std::nullopt},
      {"-1.5", std::nullopt},
      {"01", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {".5", std::nullopt},
      {"1.", std::nullopt},
      {"0x10", std::nullopt},
      {"\"10\"", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Event event;
    // A value no case expects. Without it, a reader that accepted 0 or -0 but stored nothing would
    // pass, since the default is 0 too.
    event.Generation = 99;
    const std::error_code ec =
        DecodeStrict(std::string(R"({"generation":)") + c.value + "}", event);
    if (c.read) {
      ASSERT_EQ(ec, std::error_code());
      EXPECT_EQ(event.Generation, *c.read);
    } else {
      EXPECT_EQ(ec, ErrInvalid);
    }
  }
}

TEST(ReadTest, TimesAreRfc3339Strings) {
  const struct {
    const char* value;
    // The offset is part of the value: 10:00 at +02:00 must come back as the 08:00 UTC instant
    // together with 120 minutes, not as plain 08:00 UTC. For null the expected time is the default
    // one, because null leaves the member alone.
    std::optional<Time> read;
  } cases[] = {
      {R"("2030-01-01T10:00:00+02:00")", at(k20300101T080000, 0, 120)},
      {R"("2025-03-04T05:06:07.12Z")", at(k20250304T050607, 120000000)},
      {R"("2030-01-01T08:00:00\u005a")", at(k20300101T080000)},  // escapes are decoded first
      {"null", Time{}},
      {R"("2030-01-01T08:00:00")", std::nullopt},
      {R"("2030-02-30T08:00:00Z")", std::nullopt},
      {R"("")", std::nullopt},
      {"1893484800", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Event event;
    const std::error_code ec = DecodeStrict(std::string(R"({"createdAt":)") + c.value + "}", event);
    if (c.read) {
      ASSERT_EQ(ec, std::error_code());
      EXPECT_EQ(event.CreatedAt, *c.read);
    } else {
      EXPECT_EQ(ec, ErrInvalid);
    }
  }
}

TEST(ReadTest, StringsDecodeEscapesAndReplaceWhatIsNotUnicode) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string value;  // JSON string body, between the quotation marks
    std::optional<std::string> read;
  } cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u2603\u0000)", "A\xc3\xa9\xe2\x98\x83"s + '\0'},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {R"(\ud800)", fffd},
      {R"(\udc00)", fffd},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\ud800\udc00)", fffd + "\xf0\x90\x80\x80"},
      {R"(\udc00\ud800)", fffd + fffd},
      {R"(\ud800x)", fffd + "x"},
      {R"(\ud800\n)", fffd + "\n"},
      {"\xff", fffd},
      {"a\xe2\x82z", "a" + fffd + fffd + "z"},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xc0\xaf", fffd + fffd},
      {"é☃😀\x7f/<&>", "é☃😀\x7f/<&>"},
      {std::string(50, 'x') + "\xff" + std::string(50, 'y'),
       std::string(50, 'x') + fffd + std::string(50, 'y')},
      {"tab\there", std::nullopt},
      {"line\nbreak", std::nullopt},
      {"nul"s + '\0', std::nullopt},
      {"\x1f", std::nullopt},
      {R"(\x41)", std::nullopt},
      {R"(\u12)", std::nullopt},
      {R"(\u12g4)", std::nullopt},
      {R"(\ud800\u12)", std::nullopt},
      {R"(\U0041)", std::nullopt},
      {R"(\')", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Output output;
    const std::error_code ec = DecodeStrict("{\"text\":\"" + c.value + "\"}", output);
    if (c.read) {
      ASSERT_EQ(ec, std::error_code());
      EXPECT_EQ(output.Text, *c.read);
    } else {
      EXPECT_EQ(ec, ErrInvalid);
    }
  }
  Output unterminated;
  // The text ends inside the string, and in the second case right after a backslash, where a
  // reader must not look for the escaped character beyond the end.
  EXPECT_EQ(DecodeStrict(R"({"text":"abc)", unterminated), ErrInvalid);
  EXPECT_EQ(DecodeStrict(R"({"text":"abc\)", unterminated), ErrInvalid);
}

TEST(ReadTest, NullRulesAndTopLevelNull) {
  Assignment assignment = sampleAssignment();
  // Gives the optional member a value, so that a top-level null which wrongly cleared it would
  // show.
  assignment.DeadlineAt = at(5);
  const Assignment before = assignment;
  ASSERT_EQ(DecodeStrict(" null ", assignment), std::error_code());
  EXPECT_EQ(assignment, before);

  // Null means two things here: a plain member keeps its value, while the optional deadline
  // becomes absent. That is why only the deadline is reset in the expected value.
  ASSERT_EQ(DecodeStrict(R"({"jobId":null,"generation":null,"leaseExpiresAt":null,)"
                         R"("deadlineAt":null})",
                         assignment),
            std::error_code());
  Assignment expected = before;
  expected.DeadlineAt.reset();
  EXPECT_EQ(assignment, expected);

  Record record;
  record.Assignment = sampleAssignment();
  record.Events = {sampleEvent(1)};
  // The same split one level up: null keeps a nested record as it was but empties a list.
  ASSERT_EQ(DecodeStrict(R"({"assignment":null,"events":null})", record), std::error_code());
  EXPECT_EQ(record.Assignment, sampleAssignment());
  EXPECT_TRUE(record.Events.empty());

  // A null element still takes its place in the list, as a default event, so the later elements
  // keep their positions.
  ASSERT_EQ(DecodeStrict(R"({"events":[null,{"sequence":2},null]})", record), std::error_code());
  ASSERT_EQ(record.Events.size(), 3u);
  EXPECT_EQ(record.Events[0], Event{});
  EXPECT_EQ(record.Events[1].Sequence, 2);
  EXPECT_EQ(record.Events[2], Event{});
}

TEST(ReadTest, LaterDuplicatesWinNestedRecordsMergeListsAreReplaced) {
  Record record;
  // The second assignment names only jobId and taskTitle, so the lease and the deadline from the
  // first must survive beneath it. The second list of events starts from nothing and leaves one
  // element, not two or three.
  ASSERT_EQ(DecodeStrict(
                R"({"assignment":{"jobId":"a","leaseId":"l","deadlineAt":"2030-01-01T08:00:00Z"},)"
                R"("events":[{"sequence":1},{"sequence":2}],"phase":"RUNNING",)"
                R"("assignment":{"jobId":"b","taskTitle":"t"},)"
                R"("events":[{"kind":"RESULT"}],"phase":"FINISHED"})",
                record),
            std::error_code());
  EXPECT_EQ(record.Assignment.JobID, "b");
  EXPECT_EQ(record.Assignment.LeaseID, "l");
  EXPECT_EQ(record.Assignment.TaskTitle, "t");
  EXPECT_EQ(record.Assignment.DeadlineAt, at(k20300101T080000));
  EXPECT_EQ(record.Phase, "FINISHED");
  ASSERT_EQ(record.Events.size(), 1u);
  EXPECT_EQ(record.Events[0].Kind, "RESULT");
  EXPECT_EQ(record.Events[0].Sequence, 0);  // not merged with the earlier list's first event

  // Within one object a member named twice is read over itself as well.
  Event event;
  ASSERT_EQ(DecodeStrict(R"({"text":"a","TEXT":"b","createdAt":"2030-01-01T08:00:00Z",)"
                         R"("createdAt":"2030-01-01T10:00:00+02:00"})",
                         event),
            std::error_code());
  EXPECT_EQ(event.Text, "b");
  EXPECT_EQ(event.CreatedAt, at(k20300101T080000, 0, 120));
}

TEST(ReadTest, StrictReadingRejectsUnknownMembersAtEveryDepth) {
  // Read successfully first, so that a refusal further down can only come from the change made to
  // this text.
  const std::string good = *ToJSON(Record{sampleAssignment(), "RUNNING", {sampleEvent(1)}, 0});
  Record record;
  ASSERT_EQ(DecodeStrict(good, record), std::error_code());

  // Puts text in front of the first place where the marker occurs. The marker chooses the depth:
  // "phase" is in the record itself, "leaseId" in the assignment and "kind" in the event. A marker
  // that is not found also makes insert throw, since npos lies past the end.
  auto with = [&](std::string_view marker, std::string_view insert) {
    std::string text = good;
    const auto pos = text.find(marker);
    EXPECT_NE(pos, std::string::npos);
    text.insert(pos, insert);
    return text;
  };
  // Among the cases, "Assignment " ends in a space: names fold in case but are not trimmed. An
  // unknown member is refused whatever its value, null included.
  const std::string cases[] = {
      with(R"("phase")", R"("extra":1,)"),
      with(R"("leaseId")", R"("extra":null,)"),
      with(R"("kind")", R"("extra":"x",)"),
      with(R"("phase")", R"("Assignment ":{},)"),
      good + "{}",
      good + " x",
      good + "\n\n" + good,
      good.substr(0, good.size() - 1),
      R"({"assignment":[]})",
      R"({"assignment":"x"})",
      R"({"events":{}})",
      R"({"events":[1]})",
      R"({"events":[[]]})",
      R"({"events":[{"extra":{}}]})",
      R"({"phase":"RUNNING"}})",
      "",
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data);
    Record target;
    EXPECT_EQ(DecodeStrict(data, target), ErrInvalid);
  }

  // The first text has a member all three of its target types know, jobId, so that only the extra
  // one can cause the refusal. In the second it is the space after Text that does.
  const std::string otherTypes[] = {R"({"jobId":"a","extra":1})", R"({"KIND":"x","Text ":"y"})"};
  AgentInput input;
  EXPECT_EQ(DecodeStrict(otherTypes[0], input), ErrInvalid);
  Output output;
  EXPECT_EQ(DecodeStrict(otherTypes[1], output), ErrInvalid);
  Assignment assignment;
  EXPECT_EQ(DecodeStrict(otherTypes[0], assignment), ErrInvalid);
  Event event;
  EXPECT_EQ(DecodeStrict(otherTypes[0], event), ErrInvalid);
}

// Every refusal of strict reading says which rule broke, where, and in which
// member: the checker shows exactly this, and DecodeStrict returns its failure.
TEST(ReadTest, StrictReadingSaysWhyItRefuses) {
  struct Case {
    const char* name;
    std::string text;
    Rule rule;
    // The path of the member being read. It stays empty when the fault lies outside any member's
    // value, such as a missing comma or text after the object.
    std::string member;
    // What stood there: a kind of value, the offending text itself, or a position. Columns count
    // from 1, and the line is added once the text holds a line feed. In {"agentId":"a\qb"} the
    // opening brace is column 1, the value's quotation mark 12 and the backslash 14, which is the
    // place reported, not the q after it.
    std::string found;
  };
  const Case configCases[] = {
      {"empty text", "", Rule::Syntax, "", "the end of the text"},
      {"a list", "[1,2]", Rule::NotAnObject, "", "a list"},
      {"a bare word", "hello", Rule::Syntax, "", "column 1"},
      {"trailing text", "{} x", Rule::TrailingText, "", "column 4"},
      {"second object", "{}\n{}", Rule::TrailingText, "", "line 2, column 1"},
      {"unknown member", R"({"timeout":5})", Rule::UnknownMember, "timeout", "timeout"},
      {"missing comma, second line", "{\"agentId\":\"a\"\n \"deviceId\":\"d\"}", Rule::Syntax, "",
       "line 2, column 2"},
      {"trailing comma", R"({"agentId":"a",})", Rule::Syntax, "", "column 16"},
      {"single quotes", R"({'agentId':'a'})", Rule::Syntax, "", "column 2"},
      {"number for a text", R"({"agentId":5})", Rule::WrongType, "agentId", "a number"},
      {"text for a number", R"({"timeoutSeconds":"30"})", Rule::WrongType, "timeoutSeconds",
       "a string"},
      {"fraction", R"({"timeoutSeconds":1.5})", Rule::NotAnInteger, "timeoutSeconds", "1.5"},
      {"beyond 64 bits", R"({"timeoutSeconds":99999999999999999999})", Rule::NotAnInteger,
       "timeoutSeconds", "99999999999999999999"},
      {"text for a list", R"({"arguments":"-v"})", Rule::WrongType, "arguments", "a string"},
      {"number in a list", R"({"arguments":["a",7]})", Rule::WrongType, "arguments[1]", "a number"},
      {"raw line feed in a text", "{\"agentId\":\"a\nb\"}", Rule::Syntax, "agentId",
       "line 1, column 14"},
      {"bad escape", R"({"agentId":"a\qb"})", Rule::Syntax, "agentId", "column 14"},
      {"unterminated text", R"({"agentId":"ab)", Rule::Syntax, "agentId", "the end of the text"},
      {"a misspelt true", R"({"agentId":tru})", Rule::Syntax, "agentId", "column 12"},
  };
  for (const auto& c : configCases) {
    SCOPED_TRACE(c.name);
    Config config;
    const Violation v = ReadStrict(c.text, config);
    EXPECT_EQ(v.failure, ErrInvalid);
    EXPECT_EQ(static_cast<int>(v.rule), static_cast<int>(c.rule));
    EXPECT_EQ(v.member, c.member);
    EXPECT_EQ(v.found, c.found);
    // A second, untouched target, so that both entry points judge the same text from the same
    // start.
    Config again;
    EXPECT_EQ(DecodeStrict(c.text, again), ErrInvalid);
  }

  Assignment job;
  Violation v = ReadStrict(R"({"leaseExpiresAt":"2030-01-01 12:00"})", job);
  EXPECT_EQ(v.rule, Rule::NotATime);
  EXPECT_EQ(v.member, "leaseExpiresAt");
  // For a time the refused string is given back as found, not its position.
  EXPECT_EQ(v.found, "2030-01-01 12:00");

  // The member's path runs through the objects and lists around it.
  Record record;
  // Members are joined by dots and list elements are counted from zero, so the second event's time
  // is events[1].createdAt. When the element itself has the wrong type, the path ends at its
  // index.
  v = ReadStrict(R"({"assignment":{"jobId":"j","extra":1}})", record);
  EXPECT_EQ(v.rule, Rule::UnknownMember);
  EXPECT_EQ(v.member, "assignment.extra");
  v = ReadStrict(R"({"events":[{"sequence":1},{"createdAt":"yesterday"}]})", record);
  EXPECT_EQ(v.rule, Rule::NotATime);
  EXPECT_EQ(v.member, "events[1].createdAt");
  v = ReadStrict(R"({"events":[{"sequence":1},7]})", record);
  EXPECT_EQ(v.rule, Rule::WrongType);
  EXPECT_EQ(v.member, "events[1]");

  Output output;
  v = ReadStrict(R"({"kind":"RESULT","text":"done","extra":true})", output);
  EXPECT_EQ(v.rule, Rule::UnknownMember);
  // An unknown member also brings the names that the object does accept, in field order.
  EXPECT_EQ(v.wanted, "kind, text");

  // A text that reads says nothing.
  EXPECT_FALSE(ReadStrict(R"({"kind":"RESULT","text":"done"})", output));
  EXPECT_EQ(ReadStrict(R"({"kind":"RESULT","text":"done"})", output).rule, Rule::None);
}

TEST(ReadTest, PlainReadingSkipsUnknownMembersButNotBadJSON) {
  Assignment assignment;
  // The skipped value nests objects and lists, and job_id is skipped as well: being unknown, it
  // must not overwrite the jobId read before it.
  ASSERT_EQ(DecodePlain(R"( {"extra":{"a":[1,2.5e3,true,false,null,{"b":"\u00e9"}]},"jobId":"j",)"
                        R"("job_id":"x","generation":3} )",
                        assignment),
            std::error_code());
  EXPECT_EQ(assignment.JobID, "j");
  EXPECT_EQ(assignment.Generation, 3);

  // Skipping a value does not excuse its syntax: the bad list, the leading zero, the misspelt true
  // and the raw tab all sit inside an unknown member. Known members keep their types, so a
  // generation of 1.5 is refused here too.
  const char* failures[] = {
      R"({"extra":[1,}],"jobId":"j"})",
      R"({"extra":01})",
      R"({"extra":tru})",
      R"({"extra":"a	b"})",
      R"({"generation":1.5,"extra":1})",
      R"({"extra":1} {})",
      "",
  };
  for (const char* data : failures) {
    SCOPED_TRACE(data);
    Assignment target;
    EXPECT_EQ(DecodePlain(data, target), ErrInvalid);
  }
}

TEST(ReadTest, DeepNestingNeitherCrashesNorRecurses) {
  // Deep enough that a reader using one call frame per level could run out of stack.
  constexpr std::size_t kDepth = 100000;
  const std::string open(kDepth, '['), close(kDepth, ']');
  EXPECT_FALSE(IsValidJSON(open));
  EXPECT_TRUE(IsValidJSON(open + close));
  // Nested objects are built apart from the lists because a validator has to remember, level by
  // level, which kind of bracket closes next.
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1";
  objects += std::string(kDepth, '}');
  EXPECT_TRUE(IsValidJSON(objects));

  Assignment assignment;
  EXPECT_EQ(DecodePlain(R"({"extra":)" + open + close + R"(,"jobId":"deep"})", assignment),
            std::error_code());
  EXPECT_EQ(assignment.JobID, "deep");
  EXPECT_EQ(DecodePlain(R"({"extra":)" + open + "}", assignment), ErrInvalid);
  Config config;
  // The list of arguments takes strings, so the second bracket is already the wrong type and the
  // depth behind it does not matter.
  EXPECT_EQ(DecodeStrict(R"({"arguments":)" + open + close + "}", config), ErrInvalid);
}

TEST(ReadTest, WrittenRecordsReadBackEqual) {
  Assignment assignment = sampleAssignment();
  // One nanosecond and an offset of minus an hour and a half: the fraction needs all nine digits,
  // and the offset has a sign and minutes that are not zero.
  assignment.DeadlineAt = at(k20250304T050607, 1, -90);
  assignment.TaskNotes = "controls \x01\x1f, quotes \" \\, html <&>, \u2028, é😀, DEL \x7f";
  Config config{"a", "d", "g", "/bin/agent", {"", "x\ny", "<>"}, "/w", 900};
  Record record{assignment, "FAILED", {sampleEvent(1), sampleEvent(2), sampleEvent(3)}, 2};
  record.Events[2].CreatedAt = at(k20300101T080000, 999999999, 0);

  // Writes a value and strictly reads it back into a fresh one of the same type. If the write
  // fails, the empty text handed to the reader is refused, so both steps report it.
  auto roundTrip = [](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    auto text = ToJSON(value);
    EXPECT_TRUE(text.has_value());
    T back;
    EXPECT_EQ(DecodeStrict(text.value_or(""), back), std::error_code());
    return back;
  };
  EXPECT_EQ(roundTrip(assignment), assignment);
  EXPECT_EQ(roundTrip(record), record);
  EXPECT_EQ(roundTrip(AgentInput::From(assignment)), AgentInput::From(assignment));
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(roundTrip(Output{"QUESTION", "why?"}), (Output{"QUESTION", "why?"}));
  EXPECT_EQ(roundTrip(sampleEvent(9)), sampleEvent(9));
  const Config configBack = roundTrip(config);
  // The list holds an empty string, a line feed and angle brackets, so an element that was dropped
  // or escaped only one way would show.
  EXPECT_EQ(configBack.Arguments, config.Arguments);
  EXPECT_EQ(configBack.TimeoutSeconds, 900);

  // Without a deadline nothing is written for it, and nothing comes back.
  Assignment noDeadline = sampleAssignment();
  const std::string text = *ToJSON(noDeadline);
  EXPECT_EQ(text.find("deadlineAt"), std::string::npos);
  EXPECT_FALSE(roundTrip(noDeadline).DeadlineAt.has_value());

  // Plain reading of the written form gives the same assignment.
  Assignment plain;
  ASSERT_EQ(DecodePlain(*ToJSON(assignment), plain), std::error_code());
  EXPECT_EQ(plain, assignment);

  // An offset survives; a zero offset is written as Z.
  Assignment utc;
  ASSERT_EQ(DecodeStrict(R"({"leaseExpiresAt":"2030-01-01T08:00:00+00:00"})", utc),
            std::error_code());
  EXPECT_NE(ToJSON(utc)->find(R"("leaseExpiresAt":"2030-01-01T08:00:00Z")"), std::string::npos);
}

TEST(EqualityTest, EveryFieldCountsAndTimesCarryTheirOffset) {
  Assignment withDeadline = sampleAssignment();
  withDeadline.DeadlineAt = at(k20300101T080000);
  EXPECT_NE(withDeadline, sampleAssignment());
  EXPECT_EQ(sampleAssignment(), sampleAssignment());

  Event utc = sampleEvent(1);
  Event shifted = utc;
  shifted.CreatedAt.offsetMinutes = 120;  // the same instant, seen two hours east
  // Equality and order answer different questions. Equality includes the offset, while isLater
  // looks at the instant, so two times can differ although neither is later.
  EXPECT_NE(utc, shifted);
  EXPECT_FALSE(isLater(utc.CreatedAt, shifted.CreatedAt));
  EXPECT_FALSE(isLater(shifted.CreatedAt, utc.CreatedAt));

  Assignment renewed = sampleAssignment();
  // The smallest possible change to a time already makes the records unequal.
  renewed.LeaseExpiresAt.nanos = 1;
  EXPECT_NE(renewed, sampleAssignment());
}

TEST(EventIDTest, JoinsJobGenerationAndSequence) {
  EXPECT_EQ(MakeEventID("7f3a", 2, 5), "7f3a:2:5");
  EXPECT_EQ(MakeEventID("", -1, 0), ":-1:0");
  // The job's own colons are not escaped, so an ID cannot be split from the left: here the job is
  // "a:b", and only the last two parts are surely the numbers.
  EXPECT_EQ(MakeEventID("a:b", INT64_MAX, 12), "a:b:9223372036854775807:12");
}

// ---------------------------------------------------------------------------
// Conformance with a public suite of JSON parsing cases: y_ files must be
// accepted, n_ files refused, and i_ files (either is allowed) must not crash.

TEST(ConformanceTest, ParsingSuite) {
  const std::filesystem::path dir =
      std::filesystem::path(testutil::testSetting("CONNECTOR_TEST_DATA")) / "jsontestsuite";
  // Counts the suite files, because a loop over an empty directory would otherwise pass without
  // testing anything.
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    ++seen;
    SCOPED_TRACE(name);
    const std::string data = testutil::readFile(entry.path().string());
    const bool valid = IsValidJSON(data);
    // Files starting with i_ meet neither branch: for them it is enough that the call returns.
    if (name.starts_with("y_")) {
      EXPECT_TRUE(valid);
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(valid);
    }
    // The typed readers must cope with every file as well.
    Record record;
    Assignment assignment;
    const std::error_code strict = DecodeStrict(data, record);
    const std::error_code plain = DecodePlain(data, assignment);
    // Nothing is asserted for valid files, since correct JSON need not have the shape of a record
    // or an assignment. Bad syntax, however, must be refused by both readers, including the plain
    // one that skips unknown members.
    if (!valid) {
      EXPECT_EQ(strict, ErrInvalid);
      EXPECT_EQ(plain, ErrInvalid);
    }
  }
  EXPECT_GT(seen, 0u) << "no suite files in " << dir;
}

}  // namespace
}  // namespace connector
