#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "records/protocol.hpp"
#include "system/error.hpp"

namespace connector {

// How the reading of an agent's standard output ends. The four ends after
// the second break the protocol, each under the Rule of the same name.
enum class ReadEnd {
  EndOfInput,      // every writer has closed the output
  Refused,         // the taker refused a line: its own reason stands
  LineTooLong,     // a line does not fit protocol::kMaxOutputLine bytes
  OutputTooLarge,  // the output reached protocol::kOutputLimit bytes
  OutputHeldOpen,  // the reader gave up waiting for the end (LineSplitter::stop)
  ReadFailed,      // a read failed (LineSplitter::readFailure)
};

// Reads the bytes of an agent's standard output and splits them into lines,
// within the protocol's limits. It owns the read step and the reading's end,
// so that whatever drives it (the adapter on a pipe, a test or a fuzz target
// from memory) runs the same loop; the bytes come from a read function, so it
// needs no process.
//
// A line ends with a line feed; a carriage return just before it belongs to
// the line end. Empty lines are lines too (the taker skips them). Limits: a
// line may hold at most protocol::kMaxOutputLine bytes with its line end, and
// all the output fewer than protocol::kOutputLimit bytes.
class LineSplitter {
 public:
  // Reads into the given room, which is never empty, as read(2) would: the
  // count of bytes read, 0 at the end of the output, or the failure.
  // std::errc::resource_unavailable_try_again or interrupted mean "nothing
  // now": the read step reads nothing and the reading goes on.
  using Read = std::function<Result<std::size_t>(std::span<char>)>;
  // Takes one line without its line end; false refuses it, and hands out no
  // more. The line is valid only during the call.
  using Take = std::function<bool(std::string_view)>;

  // One read step: one read through `read` into the buffer, then every
  // complete line handed to `take`, in order. Returns the bytes read: 0 when
  // there was nothing now or the reading has ended. The reading ends when
  // `read` gives 0 or fails, when the buffered output breaks a limit (the
  // lines before it are still handed out), or when `take` refuses a line.
  // At every end but a refusal, the last piece, which had no line feed, is
  // handed out as a line first (without a carriage return at its end), unless
  // it is too long to be one; refusing it makes the end Refused. After the
  // end a step reads nothing.
  std::size_t step(const Read& read, const Take& take);

  // Ends the reading from outside with `why` (ReadEnd::OutputHeldOpen),
  // handing out the last piece as a step does at an end. Nothing changes
  // when the reading has ended already.
  void stop(ReadEnd why, const Take& take);

  // How the reading ended; nothing while it goes on.
  std::optional<ReadEnd> ended() const { return end; }

  // The read's failure, once the reading ended with ReadEnd::ReadFailed.
  std::error_code readFailure() const { return failure; }

 private:
  static constexpr std::size_t kFirstBuffer = 4096;

  // Where the next read puts its bytes: the unfinished line is moved to the
  // front first, and the buffer grows once a line or a read fills it, so
  // that a fast writer is read in large pieces. Never larger than what the
  // output may still grow by; never empty before a limit is reached.
  std::span<char> room();
  // The next complete line without its line end, or nothing when no line
  // feed is buffered. Valid until the next call of room().
  std::optional<std::string_view> next();
  // Once next() has given every complete line: the limit that the buffered
  // output breaks, if any.
  std::optional<ReadEnd> limitReached() const;
  // Ends the reading with `why`, the last piece handed out first.
  void finish(ReadEnd why, const Take& take);

  std::vector<char> buffer = std::vector<char>(kFirstBuffer);
  std::size_t start = 0;    // the first byte not yet given out
  std::size_t used = 0;     // the end of what was read
  std::size_t scanned = 0;  // bytes after `start` known to hold no line feed
  std::size_t total = 0;    // bytes read in all
  bool lastReadFilled = false;
  std::optional<ReadEnd> end;
  std::error_code failure;
};

}  // namespace connector
