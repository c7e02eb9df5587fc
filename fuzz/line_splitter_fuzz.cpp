// Feeds arbitrary bytes, as an agent's standard output, through the read
// loop the process adapter runs (LineSplitter::step), each line read strictly
// into an output and judged by the output rule, as the adapter does. The same
// bytes are read in different pieces (as large as the splitter allows, pieces
// of sizes drawn from the bytes themselves with reads that find nothing in
// between, and single bytes when the output is small); every way must give
// the same outputs and the same end. Small output is also compared with a
// plain split at line feeds.
//
// The output is the bytes after the first. A first byte 0xFF and a second of
// 1, 2 or 3 repeat the rest to 70,000 bytes (past the line limit), to one
// byte short of the output limit, and past the output limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapter/agent_protocol.hpp"
#include "adapter/line_splitter.hpp"
#include "records/protocol.hpp"

namespace {

using connector::ReadEnd;

struct Outcome {
  std::vector<connector::Output> outputs;
  ReadEnd end = ReadEnd::EndOfInput;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// One line, its end removed: skipped when empty, else an output, or refused.
bool offer(std::string_view line, Outcome& out) {
  if (line.empty()) return true;
  connector::Output output;
  if (connector::ReadOutputLine(line, output)) return false;
  out.outputs.push_back(output);
  return true;
}

// The adapter's reading loop, with `piece` giving the most bytes of each
// read; a piece of 0 is a read that finds nothing yet.
Outcome readAll(std::string_view data, const std::function<std::size_t()>& piece) {
  connector::LineSplitter lines;
  Outcome out;
  std::size_t at = 0;
  const connector::LineSplitter::Read read =
      [&](std::span<char> room) -> connector::Result<std::size_t> {
    if (room.empty()) std::abort();  // room runs out only at a limit, which ends the reading
    const std::size_t most = piece();
    if (most == 0) return connector::fail(std::make_error_code(std::errc::interrupted));
    const std::size_t n = std::min({room.size(), most, data.size() - at});
    std::memcpy(room.data(), data.data() + at, n);
    at += n;
    return n;
  };
  const connector::LineSplitter::Take take = [&out](std::string_view line) {
    return offer(line, out);
  };
  while (!lines.ended()) lines.step(read, take);
  out.end = *lines.ended();
  if (out.end == ReadEnd::EndOfInput && at != data.size()) std::abort();
  return out;
}

// Lines as the protocol defines them, for output far below every limit.
Outcome plainSplit(std::string_view data) {
  Outcome out;
  while (!data.empty()) {
    const std::size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!offer(line, out)) {
      out.end = ReadEnd::Refused;
      return out;
    }
  }
  return out;
}

std::string expand(std::string_view body, std::size_t size) {
  std::string out;
  if (body.empty()) body = "\n";
  out.reserve(size);
  while (out.size() < size) out.append(body.substr(0, size - out.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::string data(body);
  // Output near the limits costs a megabyte a run: only two exact lead bytes ask for it.
  if (bytes[0] == 0xFF && size >= 2 && bytes[1] >= 1 && bytes[1] <= 3) {
    body.remove_prefix(1);
    const std::size_t sizes[] = {70000, connector::protocol::kOutputLimit - 1,
                                 connector::protocol::kOutputLimit + 100};
    data = expand(body, sizes[bytes[1] - 1]);
  }

  const Outcome whole = readAll(data, [] { return SIZE_MAX; });
  // Piece sizes from a small generator seeded by the bytes.
  std::uint32_t state = 2166136261u;
  for (const std::uint8_t b :
       std::string_view(reinterpret_cast<const char*>(bytes), std::min<std::size_t>(size, 64))) {
    state = (state ^ b) * 16777619u;
  }
  const std::size_t most = data.size() > 65536 ? 9000 : 17;
  const Outcome drawn = readAll(data, [&state, most] {
    state = state * 1664525u + 1013904223u;
    return static_cast<std::size_t>(state >> 8) % (most + 1);
  });
  if (!(drawn == whole)) std::abort();
  if (data.size() <= 8192) {
    if (!(readAll(data, [] { return std::size_t{1}; }) == whole)) std::abort();
    if (data.size() < 60000 && !(plainSplit(data) == whole)) std::abort();
  }
  return 0;
}
