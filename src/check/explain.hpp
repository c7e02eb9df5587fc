#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/violation.hpp"
#include "system/directory.hpp"
#include "system/time.hpp"

// The checker's own English for what the connector refuses. The connector
// shows none of it: it has one fixed failure line.
namespace check {

// One sentence on the rule `v` breaks, naming the member and the value.
std::string describe(const connector::Violation& v);

// describe() for the strict reading of `text` (a file, an output line) that
// gave `v`; a text that begins with a UTF-8 byte order mark, or is saved in
// UTF-16, which JSON text must not, is said to.
std::string describeReading(const connector::Violation& v, std::string_view text);

// `text` in quotation marks, cut to about `limit` characters with "...", for
// one line of a report. Every text from outside is shown through this or
// escaped(): controls (C0, DEL, C1), bidirectional controls, a byte order
// mark and bytes that are not UTF-8 are shown as escapes ("\x1b", "\u202e",
// "\xff"), a backslash and the quotation mark with a backslash before them.
std::string inQuotes(std::string_view text, std::size_t limit = 60);

// inQuotes() without the quotation marks and whole, for a text that stands
// alone or ends a line: a file name, a path, a line of the agent's standard
// error. A quotation mark is shown as it is.
std::string escaped(std::string_view text);

// The names, each as escaped() shows it, separated by commas: "a, b".
std::string escapedList(const std::vector<std::string>& names);

// `text` as inQuotes() writes it, but never cut, where a report is the only
// copy of what happened; followed by its length when it is long, so that a
// reader whose terminal cuts the line knows how much there is.
std::string inQuotesWhole(std::string_view text);

// A path in quotation marks as inQuotes() writes it, cut only when it is
// very long: a path is read whole more often than a value.
std::string quotedPath(std::string_view path);

// A duration for people: "12.5 ms", "1.21 s", "1 s", "3 min 5 s", "2 h 10 min", "4 days".
std::string duration(std::chrono::nanoseconds d);

// A signal by its name, as a person types it: "SIGINT".
std::string signalName(int sig);

// How far `earlier` lies before `later`, as duration() writes it.
std::string between(const connector::Time& earlier, const connector::Time& later);

// Where a directory that the connector judges stands.
enum class DirectoryPlace {
  OnTheWay,        // a directory or symbolic link on the path to the state directory
  StateDirectory,  // the state directory itself
  Inside,          // the journal's or the relay's directory inside it
};

// Why the connector refuses the directory or symbolic link of `fault`, in one
// sentence: its path, owner, group and mode, what another user could do with
// it, and what to do about it. `fault.fault` is not DirectoryFault::None.
std::string describeDirectory(const connector::PathFault& fault, DirectoryPlace place);

// How the connector opens a file it keeps.
enum class FileUse { Read, ReadWrite };

// The words for a file the connector keeps (the lock file, a record) that
// the user can no longer open as `use` says, judged by the kernel for the
// file at `path` of status `st`: its mode, and the chmod that mends it, or
// who else owns it. Nothing when the user can open it so.
std::optional<std::string> fileModeProblem(const std::string& path, const struct stat& st,
                                           FileUse use);

}  // namespace check
