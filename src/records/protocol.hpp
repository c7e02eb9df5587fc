#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The words, fixed texts and limits of the connector's protocol with the relay
// and the agent, in one place: the code that writes a value and the code that
// checks it take it from here, so the two cannot drift apart.
namespace connector::protocol {

// A job record's phase ("phase").
inline constexpr std::string_view kRunning = "RUNNING";
inline constexpr std::string_view kInterrupted = "INTERRUPTED";
inline constexpr std::string_view kFinished = "FINISHED";
inline constexpr std::string_view kFailed = "FAILED";

// An event's kind ("kind"). An agent's output uses the last three only;
// "FAILED" is also the kind of the event that closes a failed run.
inline constexpr std::string_view kAcknowledged = "ACKNOWLEDGED";
inline constexpr std::string_view kProgress = "PROGRESS";
inline constexpr std::string_view kQuestion = "QUESTION";
inline constexpr std::string_view kResult = "RESULT";

// The texts of the events that the connector itself writes.
inline constexpr std::string_view kAcknowledgedText =
    "Assignment received by the desktop connector.";
inline constexpr std::string_view kAcknowledgmentFailedText =
    "Acknowledgment was not confirmed; no agent was started.";
inline constexpr std::string_view kAdapterFailedText =
    "The local adapter did not finish successfully. Check its configuration, permissions and "
    "lease before retrying.";
inline constexpr std::string_view kInterruptedText =
    "Connector interrupted during execution; review the local agent before an explicitly "
    "authorized new generation.";

// The configuration.
inline constexpr std::int64_t kMaxConfigBytes = 32000;  // the configuration file
inline constexpr std::int64_t kMinTimeoutSeconds = 1;
inline constexpr std::int64_t kMaxTimeoutSeconds = 900;
inline constexpr std::size_t kMaxArguments = 32;
inline constexpr std::size_t kMaxArgumentBytes = 4096;

// The assignment.
inline constexpr std::int64_t kMaxJobBytes = 64000;      // the job file of a local run
inline constexpr std::size_t kMaxIdentifierBytes = 200;  // jobId and leaseId
inline constexpr std::size_t kMaxTitleCodePoints = 200;
inline constexpr std::size_t kMaxNotesCodePoints = 4000;
inline constexpr std::size_t kMaxInstructionsCodePoints = 4000;
inline constexpr std::size_t kMaxDefinitionOfDoneCodePoints = 2000;

// The agent's input: one JSON line, its line feed included.
inline constexpr std::size_t kMaxInputLine = 64000;

// The agent's whole environment: nothing of the connector's own is passed on,
// so that an agent runs alike whoever started the connector.
inline constexpr std::array<std::string_view, 2> kAgentEnvironment = {"PATH=/usr/bin:/bin",
                                                                      "LANG=C.UTF-8"};

// The agent's outputs. A line holds at most kMaxOutputLine bytes with its line
// end; all of standard output together stays below kOutputLimit bytes.
inline constexpr std::size_t kMaxOutputLine = 64000;
inline constexpr std::size_t kOutputLimit = 1'000'001;
inline constexpr std::size_t kMaxOutputTextCodePoints = 12000;
// Outputs of one run. Besides the acknowledgment, so that with the closing
// "FAILED" event a record never exceeds 101 events.
inline constexpr std::size_t kMaxOutputs = 99;

// The supervision of a run: a heartbeat at every tick, and the time that
// standard output may stay open once the agent has exited.
inline constexpr std::chrono::milliseconds kTickInterval{200};
inline constexpr std::chrono::milliseconds kGracePeriod{1000};

// Files: a job's record, and an event file of the fixture relay.
inline constexpr std::int64_t kMaxRecordBytes = 2'000'000;
inline constexpr std::int64_t kMaxEventFileBytes = 100000;

}  // namespace connector::protocol
