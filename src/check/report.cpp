#include "check/report.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "check/explain.hpp"
#include "system/fd.hpp"
#include "system/time.hpp"

namespace check {

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  [[maybe_unused]] const std::error_code ignored = connector::writeAll(STDOUT_FILENO, text);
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

std::string eventTime(const connector::Event& e, const connector::Time* previous) {
  if (previous == nullptr) return connector::timeText(e.CreatedAt);
  // Appended, not prefixed: GCC 12 at -O3 misreads "+" + string as an overlapping copy.
  std::string when = "+";
  when += between(*previous, e.CreatedAt);
  return when;
}

std::string eventRow(const connector::Event& event, const std::string& when,
                     std::string_view status, const std::string& text) {
  const std::string row =
      pad(std::to_string(event.Sequence), 4) + pad(escaped(event.Kind), 14) + pad(when, 33);
  if (text.empty()) return row + std::string(status);
  return row + pad(std::string(status), 15) + text;
}

}  // namespace check
