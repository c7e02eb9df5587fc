#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "journal/journal.hpp"
#include "records/records.hpp"
#include "system/directory.hpp"
#include "system/time.hpp"

// The files of a state directory as the checker reads them: through the
// connector's own directory rules and descriptors, so that it follows no
// link that the connector refuses and reads nothing that the connector would
// not. Nothing here writes, creates or locks.
namespace check {

// What opening a directory of the state directory met.
enum class Presence {
  Open,        // opened as the connector opens it
  Missing,     // nothing there: local-test creates it
  Refused,     // the connector refuses it (its rules)
  Unreadable,  // it cannot be opened or entered, or is no directory: the reason
};

// A directory looked at, and what opening it met.
struct Looked {
  Presence presence = Presence::Missing;
  connector::OpenedDirectory dir;  // open only for Presence::Open
  std::string why;                 // for Refused and Unreadable: words on why, after the path
  connector::PathFault fault;      // the part that breaks a directory rule, and its fault
  // For a missing state directory: the first directory on its path that does
  // not exist; empty where a symbolic link points to one that does not.
  std::string missing;
};

// The state directory `path` opened as local-test opens it (symbolic links
// followed; yours; writable by nobody else), for reading only.
Looked lookAtStateDirectory(const std::string& path);

// The directory `name` (the journal's, the relay's) in the open state
// directory, opened as the connector opens it (not a symbolic link; yours),
// for reading only: its mode is not set, so one that its owner may not read
// is Unreadable, with a remark that local-test sets its mode and goes on.
Looked lookInside(const connector::OpenedDirectory& state, const std::string& name);

// The entries of the open directory `dirFd`, sorted; empty when it cannot
// be listed.
std::vector<std::string> entriesOf(int dirFd);

// A process that holds a file open.
struct Holder {
  pid_t pid = 0;
  pid_t group = 0;      // its process group
  std::string command;  // its command line, or its name when that is empty
  // It is a connector (by its name): a vantorin-connect, or a vantorin-check
  // that runs a job (run, agent), which holds the lock as local-test does.
  bool connector = false;
  bool stopped = false;  // stopped by a signal (Ctrl-Z, SIGSTOP): it does nothing until continued
};

// The lock file of a journal directory, as taking the owner lock meets it:
// what stands at its name, whether the user may open it as the connector
// must, and who holds the lock on it.
struct LockFile {
  bool exists = false;      // something stands at its name
  std::error_code refused;  // why the lock cannot be taken on what stands there (LockFileRefusal)
  std::string kind;         // for `refused`: what stands there, in words ("a directory")
  // Why the user cannot open it for reading and writing, as the connector
  // must: a lock file that cannot be opened is never free.
  std::optional<std::string> blocked;
  bool held = false;     // the kernel lists a lock on it
  bool unknown = false;  // the kernel's list of locks cannot be read: it may be held
  // Every process found holding it open: the connector, an agent and
  // whatever the agent started inherit its descriptor. Other users'
  // processes cannot be seen by an unprivileged user.
  std::vector<Holder> holders;

  // Held, or it may be: whoever comes now cannot count on taking it.
  bool mayBeHeld() const { return held || unknown; }
};

// The lock file in the open journal directory `journal`, not followed
// through a symbolic link.
LockFile lookAtLockFile(const connector::OpenedDirectory& journal);

// Whether the open relay folder `relayFd` holds a STOP entry, looked up as
// the relay looks it up: followed, so that a link that points nowhere
// withdraws nothing.
bool holdsStop(int relayFd);

// Who holds the flock on the lock file of state directory `stateDir`, as
// holdersText() says them, and endingText(); "another process" when nobody
// can be seen to (or there is no such file).
std::string stateLockHolder(const std::string& stateDir);

// The holders of a held lock in words: "process 812 (group 812): "/bin/sh
// agent.sh"" for each, a connector as "the connector, process 640: ..."
// first, or why none is named.
std::string holdersText(const LockFile& lock);

// The command that ends the holders of a held lock with whatever they
// started, naming only the job's own processes: "kill 640" for a connector,
// which ends its agent's tree itself; else "kill -- -812" for the group of
// an agent (a group whose leader holds the lock too), and "kill PID" for a
// process of any other group, which may be the shell's that started it.
// Empty when none is seen.
std::string endingText(const LockFile& lock);

// Whether a vantorin-connect is among the holders: without one, what holds
// the lock was left behind by a connector that is gone.
bool connectorHolds(const LockFile& lock);

// The room left on the file system that holds an open directory, as an
// unprivileged user may use it.
struct Room {
  bool known = false;
  std::uint64_t bytes = 0;  // free bytes (f_bavail blocks)
  std::uint64_t files = 0;  // free inodes (f_favail); unlimited when the system counts none
  bool countsFiles = false;
  std::uint64_t block = 1;  // the block a file's size is rounded up to
  // What a new directory takes: a block, or nothing on a file system in
  // memory (tmpfs), which keeps directories without pages of their own.
  std::uint64_t directoryBytes = 1;
  bool readOnly = false;  // mounted read-only (ST_RDONLY): nothing can be written
};

// The room on the file system that holds `dirFd`.
Room roomOf(int dirFd);

// In the sizes that roomShortage() is given: a new directory.
inline constexpr std::int64_t kNewDirectory = -1;

// Why `room` cannot hold new files of the sizes `files` together, each
// rounded up to whole blocks (kNewDirectory for a directory, which takes
// what the file system gives one; an empty file takes an inode only), in
// words naming both sides; nothing when it can, or is not known.
std::optional<std::string> roomShortage(const Room& room, const std::vector<std::int64_t>& files);

// What `room` leaves free: "the file system that holds the state directory
// has 0 bytes and 12 inodes free for you (statvfs)".
std::string roomText(const Room& room);

// The mount point of the file system that holds `path` (followed), from
// /proc/self/mountinfo; empty when it cannot be told.
std::string mountPointOf(const std::string& path);

// A job generation: the job's id and the generation.
using JobGeneration = std::pair<std::string, std::int64_t>;

// An event file of a relay folder that does not read.
struct UnreadEvent {
  std::string name;
  std::string trouble;  // why it does not, for the report
};

// The event files of a relay folder (the names the relay gives them), each
// read as the relay reads a stored event; each list by sequence.
struct RelayEvents {
  std::map<JobGeneration, std::vector<std::string>> byJob;  // the names of those that read
  std::vector<UnreadEvent> unread;
};

// The event files of the open relay folder `relayFd`.
RelayEvents relayEvents(int relayFd);

// A record's phase as a report writes it: one of the connector's four as it
// is, any other text in quotation marks.
std::string phaseName(const std::string& phase);

// What local-test does with a record that Load took for the claim `claim`,
// once it has passed the lease and the relay's check: the phase recovery
// leaves it in, and the first way it fails on the way to the driver's
// verdict, in the connector's order.
struct FoundRecord {
  std::string phase;                   // after recovery: only "FINISHED" succeeds
  std::optional<std::string> trouble;  // why local-test fails before its verdict
  bool noRoom = false;                 // the trouble is the file system's room
};

// Judges `record` as the cycle that finds it for `claim` does: recovery's
// saves against the record's size limit and against `room`, and each
// delivery still due against the event file in the relay folder `relayFd`
// (-1 when it is missing).
FoundRecord judgeFound(const connector::Record& record, const connector::Assignment& claim,
                       int relayFd, const Room& room);

}  // namespace check
