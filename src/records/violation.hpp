#pragma once

#include <string>
#include <system_error>

// Why something the connector reads was refused: which member broke which
// rule, and with what value. The connector itself only passes `failure` on
// and shows its one fixed line; the rest is for tools that explain a refusal
// to a person, and for tests that must fail for the right reason only.
namespace connector {

enum class Rule {
  None,
  // Strict reading of a JSON text. `found` says where (line and column) or
  // what was found; `wanted` what was expected there.
  Syntax,         // not JSON at this point
  NotAnObject,    // the text's value is not an object
  TrailingText,   // something other than whitespace follows the value
  UnknownMember,  // a member that names no field; `wanted` lists the fields
  WrongType,      // a value of another JSON type than the field's
  NotAnInteger,   // a number with a fraction or exponent, or beyond 64 bits
  NotATime,       // a text that is not an RFC 3339 time
  // Rules of the configuration, the assignment and an output.
  Empty,              // a text that must not be empty
  NotAbsolute,        // a path whose first byte is not "/"
  OutOfRange,         // a number outside `wanted` ("1 to 900")
  TooMany,            // a list longer than `wanted` elements
  TooLong,            // a text longer than `wanted` bytes
  ByteZero,           // a text holding the byte 0
  NoSuchFile,         // the status query failed; `found` is the system's reason
  NotRegularFile,     // `found` names what the path is instead
  NotDirectory,       // the same, for a directory
  Differs,            // `found` the assignment's value, `wanted` the configuration's
  Ended,              // `found` the time, `wanted` the instant it was judged at (RFC 3339)
  NotUtf8,            // `found` the byte offset of the first invalid byte
  TooManyCodePoints,  // `found` the count, `wanted` the limit
  UnknownKind,        // an output kind other than the three words
  // What a run adds on top of the output rule.
  TooManyOutputs,    // more outputs than one run may hand over (`wanted`)
  AfterFinalOutput,  // an output after a "RESULT" or "QUESTION"
  LineTooLong,       // an output line that does not fit its limit (`wanted` bytes)
  OutputTooLarge,    // the whole output reached its limit (`wanted` bytes)
  OutputHeldOpen,    // standard output still open one grace period (1 s) after the agent
                     // settled: its exit and its standard input and error done, so up
                     // to 2 s after its exit
  NoRoomToClose,     // the record with this output leaves no room to close it: `found` its
                     // bytes, `wanted` the most it may hold while it can still be closed
  ReadFailed,        // reading standard output failed; `found` is the system's reason
  // The checks of a stored record (a record file), and of what a cycle saves
  // of a record it finds. NotRegularFile and OutOfRange ("deliveredCount")
  // serve here too, with an empty member for the file as a whole.
  CannotRead,       // the file cannot be opened or read; `found` is the system's reason
  RecordTooLarge,   // `found` the record's size in bytes, `wanted` the most allowed
  MisplacedRecord,  // `found` the file's name, `wanted` the name of the record's own job
  OtherAssignment,  // `member` as "assignment.taskTitle": `found` the stored value,
                    // `wanted` the claimed one, each in its JSON form ("absent" when left out)
  OtherJob,         // an event of another job or generation ("events[2].jobId")
  Misnumbered,      // `member` "events[2].sequence": `found` it, `wanted` its position
  WrongEventID,     // `found` the stored id, `wanted` the id of its job, generation and position
};

// Built with designated initializers, which C++ requires in declaration
// order, so that a value meant for `wanted` cannot land in `found` unnoticed:
// Violation{.failure = ErrInvalid, .rule = Rule::TooLong, .member = "jobId",
// .found = "201", .wanted = "200"}. Every member has a default, so the ones a
// rule has no use for are left out.
struct Violation {
  std::error_code failure{};  // what the connector returns; none when every rule holds
  Rule rule = Rule::None;
  std::string member{};  // the JSON member, as "timeoutSeconds", "arguments[2]" or
                         // "events[0].createdAt"; empty for a text as a whole
  std::string found{};   // the value or place that breaks the rule, readably
  std::string wanted{};  // the other side of the rule, where it has one

  explicit operator bool() const noexcept { return static_cast<bool>(failure); }

  // No rule broken. For the paths that run once per output line: GCC clears
  // the whole structure for `Violation{}` before it sets the members, in a
  // string operation that costs more than the rest of a short line's check.
  static Violation none() noexcept {
    Violation nothing;
    return nothing;
  }
};

}  // namespace connector
