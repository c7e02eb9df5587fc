#include "check/report.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "check/explain.hpp"
#include "system/fd.hpp"
#include "system/stop.hpp"
#include "system/text.hpp"
#include "system/time.hpp"

namespace check {
namespace {

// What the buffer may hold while it is written out: a screenful of pages at
// least, and little memory.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// What a quiet report may hold until the end: the whole of any run whose
// agent's standard error stays within its cap.
constexpr std::size_t kQuietBytes = std::size_t{16} << 20;

// What the writer gathers before it writes, when lines come fast.
constexpr std::size_t kBatchBytes = 16 * 1024;

// Writes all of `text` to standard output, waiting for room as long as it
// takes: the descriptor may be non-blocking (its open file description is
// shared with whoever else writes to it, and is left as it is). False when
// it fails.
bool writeOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
      ::poll(&out, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

std::string leftOutLine(std::size_t count, bool quiet) {
  return connector::joined("(", std::to_string(count)) + (count == 1 ? " line" : " lines") +
         " of this report left out here: " +
         (quiet ? "a quiet report holds at most 16 MiB until the end"
                : "standard output was not read for a while, and the supervision of the agent "
                  "does not wait for it") +
         ")";
}

// The buffer between say() and the thread that writes it out. Made once and
// never freed: the program may end while that thread still waits in write().
class Buffer {
 public:
  explicit Buffer(bool quietly) : quiet(quietly) {}

  void add(std::string line) {
    line += '\n';
    const std::lock_guard lock(mutex);
    const std::size_t limit = !bounded ? SIZE_MAX : quiet ? kQuietBytes : kBufferBytes;
    // Once lines are left out, they are until the buffer has drained, so that
    // the line that counts them stands where they are missing.
    if (leftOut != 0 && bytes != 0) {
      ++leftOut;
      return;
    }
    pushLeftOut();
    if (bytes > limit || line.size() > limit - bytes) {
      ++leftOut;
      return;
    }
    push(std::move(line));
  }

  void release(std::string_view first) {
    {
      const std::lock_guard lock(mutex);
      if (!first.empty()) {
        lines.push_front(std::string(first) + "\n");
        bytes += lines.front().size();
      }
      if (quiet) return;
      released = true;
    }
    // Every signal blocked in the writer, so that the stop signals interrupt
    // the supervision's waits, never this thread's write; but SIGTTOU: a
    // background job that writes to a terminal set to stop it (stty tostop)
    // is stopped, with its agent, as before, and not let through.
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([this] { writeAll(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    wake.notify_all();
  }

  void unbound() {
    const std::lock_guard lock(mutex);
    bounded = false;
    pushLeftOut();
  }

  void end(bool failed) {
    std::unique_lock lock(mutex);
    // Past every limit: the last line must be seen.
    pushLeftOut();
    if (quiet) {
      if (!failed) return;
      while (!lines.empty()) {
        if (!writeOut(lines.front())) return;
        lines.pop_front();
      }
      return;
    }
    if (!released) return;
    finishing = true;
    wake.notify_one();
    // A reader who never comes back would hold the program forever: a stop
    // signal that comes now ends the wait, and the program with it.
    const bool stoppedBefore = connector::signalledStop().requested();
    while (!lines.empty() || writing) {
      if (!stoppedBefore && connector::signalledStop().requested()) return;
      drained.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

 private:
  // The line that counts the lines left out, where they are missing.
  void pushLeftOut() {
    if (leftOut == 0) return;
    push(leftOutLine(leftOut, quiet) + "\n");
    leftOut = 0;
  }

  void push(std::string line) {
    bytes += line.size();
    lines.push_back(std::move(line));
    // Only a writer that waits needs waking, for the first line or a full
    // batch: one that writes takes every line that has come meanwhile.
    if (idle && (lines.size() == 1 || bytes >= kBatchBytes)) wake.notify_one();
  }

  void writeAll() {
    std::unique_lock lock(mutex);
    bool failed = false;
    std::string next;
    for (;;) {
      idle = true;
      wake.wait(lock, [this] { return !lines.empty() || finishing; });
      // A moment for more lines to come: a flood is written in batches, at
      // a wake-up each, and a person sees no delay in a line.
      wake.wait_for(lock, std::chrono::milliseconds(2),
                    [this] { return bytes >= kBatchBytes || finishing; });
      idle = false;
      if (lines.empty()) {
        drained.notify_all();
        if (finishing) return;
        continue;
      }
      // Every line that has come, up to a pipe's worth, in one write: a
      // flood of short lines costs a system call per batch, not per line.
      next.clear();
      while (!lines.empty() &&
             (next.empty() || next.size() + lines.front().size() <= 4 * kBatchBytes)) {
        next += lines.front();
        lines.pop_front();
      }
      writing = true;
      lock.unlock();
      // Once standard output has failed, the rest goes nowhere, as say()'s
      // failures always have.
      if (!failed) failed = !writeOut(next);
      lock.lock();
      writing = false;
      bytes -= next.size();
      if (lines.empty()) drained.notify_all();
    }
  }

  const bool quiet;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<std::string> lines;
  std::size_t bytes = 0;  // held in `lines`, and in the line being written
  std::size_t leftOut = 0;
  bool bounded = true;
  bool released = false;
  bool writing = false;
  bool idle = false;  // the writer waits for lines
  bool finishing = false;
};

Buffer* buffer = nullptr;

}  // namespace

void say(std::string_view line) {
  if (buffer != nullptr) {
    buffer->add(std::string(line));
    return;
  }
  std::string text(line);
  text += '\n';
  [[maybe_unused]] const std::error_code ignored = connector::writeAll(STDOUT_FILENO, text);
}

void bufferOutput(Written written) {
  if (buffer == nullptr) buffer = new Buffer(written == Written::OnlyOnFailure);
}

void releaseOutput(std::string_view first) {
  if (buffer != nullptr) buffer->release(first);
}

void supervisionOver() {
  if (buffer != nullptr) buffer->unbound();
}

void endOutput(JobEnded ended) {
  if (buffer != nullptr) buffer->end(ended == JobEnded::Otherwise);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

Report Report::silent() {
  Report report;
  report.quiet = true;
  return report;
}

void Report::ok(std::string_view text) {
  if (!quiet) say("ok       " + std::string(text));
}

void Report::note(std::string_view text) {
  if (!quiet) say("note     " + std::string(text));
}

void Report::problem(Stage stage, std::string_view text) {
  if (first == Stage::None) {
    first = stage;
    firstText = text;
  }
  if (!quiet) say("PROBLEM  " + std::string(text));
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string eventTime(const connector::Event& e, const connector::Time* previous) {
  if (previous == nullptr) return connector::timeText(e.CreatedAt);
  return connector::joined("+", between(*previous, e.CreatedAt));
}

std::string eventRow(const connector::Event& event, const std::string& when,
                     std::string_view status, const std::string& text) {
  const std::string row =
      pad(std::to_string(event.Sequence), 4) + pad(escaped(event.Kind), 14) + pad(when, 33);
  if (text.empty()) return row + std::string(status);
  return row + pad(std::string(status), 15) + text;
}

}  // namespace check
