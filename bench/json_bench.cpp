// The JSON form of the records against RapidJSON on the same data, in the
// same run: our strict decode against RapidJSON's DOM parse of the same bytes,
// and our writer against RapidJSON's Writer producing the same structure.
// Compare the ratios, not the absolute times: the machine is shared.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <random>
#include <string>

#include "records/json.hpp"
#include "records/records.hpp"
#include "sample_values.hpp"

namespace {

using connector::Event;
using connector::Record;

// Prose with the mix that agent output carries: mostly ASCII, some accented
// and Asian letters and emoji, line breaks, quotes, tabs and markup that the
// writer escapes.
std::string makeText(std::mt19937& rng, std::size_t size) {
  static const char* const kWords[] = {
      "the",
      "connector",
      "agent",
      "reads",
      "output",
      "and",
      "writes",
      "records",
      "journal",
      "step",
      "finished",
      "file",
      "directory",
      "caf\xc3\xa9",
      "na\xc3\xafve",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
      "\xf0\x9f\x9a\x80",
      "Stra\xc3\x9f"
      "e",
      "\"quoted\"",
      "a<b",
      "x & y",
      "C:\\path",
      "line\n",
      "col\t",
      "1234",
  };
  constexpr std::size_t kPlain = 13, kSpecial = 12;
  std::uniform_int_distribution<std::size_t> percent(0, 99);
  std::uniform_int_distribution<std::size_t> plain(0, kPlain - 1), special(0, kSpecial - 1);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    // Plain words are far more common than the special ones.
    text += percent(rng) < 85 ? kWords[plain(rng)] : kWords[kPlain + special(rng)];
    text += ' ';
  }
  return text;
}

Record makeRecord(std::size_t events, std::size_t textSize) {
  std::mt19937 rng(42);
  Record record;
  record.Assignment = connector::samples::sampleAssignment();
  auto& a = record.Assignment;
  a.TaskNotes = makeText(rng, 2000);
  a.Instructions = makeText(rng, 4000);
  a.DefinitionOfDone = makeText(rng, 1000);
  a.DeadlineAt = connector::Time{1893488400, 500000000, 0};
  record.Phase = "FINISHED";
  for (std::size_t i = 1; i <= events; ++i) {
    Event e;
    e.JobID = a.JobID;
    e.Generation = a.Generation;
    e.Sequence = static_cast<std::int64_t>(i);
    e.EventID = connector::MakeEventID(e.JobID, e.Generation, e.Sequence);
    e.Kind = i == 1 ? "ACKNOWLEDGED" : (i == events ? "RESULT" : "PROGRESS");
    e.Text = makeText(rng, textSize);
    e.CreatedAt = connector::Time{1741064767 + static_cast<std::int64_t>(i), 120000000, 0};
    record.Events.push_back(std::move(e));
  }
  record.DeliveredCount = static_cast<std::int64_t>(events);
  return record;
}

const Record& largeRecord() {
  static const Record record = makeRecord(101, 18600);
  return record;
}

const Record& smallRecord() {
  static const Record record = makeRecord(3, 200);
  return record;
}

const Record& recordFor(const benchmark::State& state) {
  return state.range(0) != 0 ? largeRecord() : smallRecord();
}

const std::string& textFor(const benchmark::State& state) {
  static const std::string large = *connector::ToJSON(largeRecord());
  static const std::string small = *connector::ToJSON(smallRecord());
  return state.range(0) != 0 ? large : small;
}

// Strict reading of `text` into a fresh `Decoded`, as often as the benchmark asks.
template <class Decoded>
void decodeStrict(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Decoded decoded;
    if (connector::DecodeStrict(text, decoded)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// RapidJSON's DOM parse of the same text, the same way.
void rapidJSONParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DecodeStrict(benchmark::State& state) { decodeStrict<Record>(state, textFor(state)); }

void BM_RapidJSONParse(benchmark::State& state) { rapidJSONParse(state, textFor(state)); }

void BM_ToJSON(benchmark::State& state) {
  const Record& record = recordFor(state);
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = connector::ToJSON(record);
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The same members and values through RapidJSON's Writer. The times are
// formatted once beforehand, which favours RapidJSON slightly.
void BM_RapidJSONWrite(benchmark::State& state) {
  const Record& record = recordFor(state);
  auto timeText = [](const connector::Time& t) {
    std::string out;
    connector::appendRfc3339(out, t);
    return out;
  };
  const std::string lease = timeText(record.Assignment.LeaseExpiresAt);
  const std::string deadline = timeText(*record.Assignment.DeadlineAt);
  std::vector<std::string> created;
  for (const auto& e : record.Events) created.push_back(timeText(e.CreatedAt));

  using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
  auto text = [](Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  std::size_t size = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    const auto& a = record.Assignment;
    w.StartObject();
    w.Key("assignment");
    w.StartObject();
    text(w, "jobId", a.JobID);
    w.Key("generation");
    w.Int64(a.Generation);
    text(w, "accountId", a.AccountID);
    text(w, "deviceId", a.DeviceID);
    text(w, "agentId", a.AgentID);
    text(w, "leaseId", a.LeaseID);
    text(w, "leaseExpiresAt", lease);
    text(w, "taskTitle", a.TaskTitle);
    text(w, "taskNotes", a.TaskNotes);
    text(w, "instructions", a.Instructions);
    text(w, "definitionOfDone", a.DefinitionOfDone);
    text(w, "deadlineAt", deadline);
    w.EndObject();
    text(w, "phase", record.Phase);
    w.Key("events");
    w.StartArray();
    for (std::size_t i = 0; i < record.Events.size(); ++i) {
      const Event& e = record.Events[i];
      w.StartObject();
      text(w, "eventId", e.EventID);
      text(w, "jobId", e.JobID);
      w.Key("generation");
      w.Int64(e.Generation);
      w.Key("sequence");
      w.Int64(e.Sequence);
      text(w, "kind", e.Kind);
      text(w, "text", e.Text);
      text(w, "createdAt", created[i]);
      w.EndObject();
    }
    w.EndArray();
    w.Key("deliveredCount");
    w.Int64(record.DeliveredCount);
    w.EndObject();
    size = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// An output line of text that is mostly not ASCII (Japanese with some
// accented Latin), as an agent writing in such a language sends it: every
// character is a multi-byte sequence that the reader must check.
const std::string& nonASCIILine() {
  static const std::string line = [] {
    std::string text;
    while (text.size() < 30000) {
      text +=
          "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0 "
          "caf\xc3\xa9 ";
    }
    return *connector::ToJSON(connector::Output{"PROGRESS", text});
  }();
  return line;
}

void BM_DecodeStrictNonASCII(benchmark::State& state) {
  decodeStrict<connector::Output>(state, nonASCIILine());
}

void BM_RapidJSONParseNonASCII(benchmark::State& state) { rapidJSONParse(state, nonASCIILine()); }

// Argument 1: the large record (about 1.9 MB); 0: a small one.
BENCHMARK(BM_DecodeStrict)->Arg(1)->Arg(0);
BENCHMARK(BM_RapidJSONParse)->Arg(1)->Arg(0);
BENCHMARK(BM_ToJSON)->Arg(1)->Arg(0);
BENCHMARK(BM_RapidJSONWrite)->Arg(1)->Arg(0);
BENCHMARK(BM_DecodeStrictNonASCII);
BENCHMARK(BM_RapidJSONParseNonASCII);

}  // namespace

BENCHMARK_MAIN();
