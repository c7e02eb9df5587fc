#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/violation.hpp"
#include "system/time.hpp"

// The checker's own English for what the connector refuses. The connector
// shows none of it: it has one fixed failure line.
namespace check {

// One sentence on the rule `v` breaks, naming the member and the value.
std::string describe(const connector::Violation& v);

// describe() for the strict reading of `text` (a file, an output line) that
// gave `v`; a text that begins with a UTF-8 byte order mark, which JSON text
// must not, is said to.
std::string describeReading(const connector::Violation& v, std::string_view text);

// `text` in quotation marks, cut to about `limit` characters with "..." and
// with control characters shown as escapes, for one line of a report.
std::string inQuotes(std::string_view text, std::size_t limit = 60);

// A path in quotation marks as inQuotes() writes it, cut only when it is
// very long: a path is read whole more often than a value.
std::string quotedPath(std::string_view path);

// A duration for people: "12.5 ms", "1.21 s", "1 s", "3 min 5 s", "2 h 10 min", "4 days".
std::string duration(std::chrono::nanoseconds d);

// A signal by its name, as a person types it: "SIGINT".
std::string signalName(int sig);

// How far `earlier` lies before `later`, as duration() writes it.
std::string between(const connector::Time& earlier, const connector::Time& later);

}  // namespace check
