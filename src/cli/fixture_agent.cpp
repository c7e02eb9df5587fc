#include "cli/fixture_agent.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include "records/json.hpp"
#include "records/protocol.hpp"
#include "records/records.hpp"
#include "system/error.hpp"
#include "system/fd.hpp"

namespace protocol = connector::protocol;

namespace cli {
namespace {

// Reads descriptor 0 to its end, or until one byte more than the limit has
// arrived: that byte is enough to refuse the input, and the rest stays unread.
[[nodiscard]] connector::Result<std::string> readInput() {
  std::string data;
  char buf[8192];
  while (data.size() <= protocol::kMaxInputLine) {
    const std::size_t want = std::min(sizeof buf, protocol::kMaxInputLine + 1 - data.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return connector::fail(connector::ErrInvalid);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > protocol::kMaxInputLine) return connector::fail(connector::ErrInvalid);
  return data;
}

}  // namespace

std::error_code runFixtureAgent() {
  auto data = readInput();
  if (!data) return data.error();
  connector::AgentInput input;
  if (auto ec = connector::DecodeStrict(*data, input)) return ec;

  // Both lines are built before anything is written, so a bad input leaves
  // standard output empty.
  const connector::Output progress{std::string(protocol::kProgress),
                                   "Local fixture received task context."};
  const connector::Output result{
      std::string(protocol::kResult),
      "Fixture result for: " + input.TaskTitle + ". Local delivery proof, not AI execution."};
  const LineWriter writer(STDOUT_FILENO);
  if (auto ec = writer.Write(progress)) return ec;
  return writer.Write(result);
}

std::error_code LineWriter::Write(const connector::Output& output) const {
  auto json = connector::ToJSON(output);
  if (!json) return json.error();
  *json += '\n';
  return connector::writeAll(fd, *json);
}

}  // namespace cli
