#include "check/state_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "check/explain.hpp"
#include "check/report.hpp"
#include "engine/engine.hpp"
#include "engine/fixture_relay.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/directory.hpp"
#include "system/fd.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"
#include "system/text.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

// Owns a DIR* from opendir.
struct Dir {
  DIR* dir;
  ~Dir() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// Which names of a directory a listing keeps.
enum class Names { All, NumbersOnly };

// The names in directory `dirFd`, sorted; names that are not decimal numbers
// left out with Names::NumbersOnly.
std::vector<std::string> listDirectory(int dirFd, Names kept) {
  std::vector<std::string> names;
  // A descriptor of its own, since closedir closes the one it was given.
  const int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  const Dir listing{::fdopendir(own)};
  if (listing.dir == nullptr) {
    ::close(own);
    return names;
  }
  while (const dirent* entry = ::readdir(listing.dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (kept == Names::NumbersOnly && name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A line of a /proc file without its line feed, or empty.
std::string procText(const std::string& path) {
  auto text = connector::ReadBounded(path, 1 << 16);
  if (!text) return "";
  while (!text->empty() && (text->back() == '\n' || text->back() == '\0')) text->pop_back();
  return *text;
}

// The fields of /proc/PID/stat after the name in parentheses (which may
// itself hold blanks or parentheses): the state first, the group third.
std::vector<std::string> statFields(const std::string& pid) {
  const std::string stat = procText("/proc/" + pid + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  return words(stat.substr(close + 1));
}

// The process group of a process, from its stat fields.
pid_t processGroup(const std::vector<std::string>& fields) {
  pid_t group = 0;
  if (fields.size() < 3) return 0;
  std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), group);
  return group;
}

// Whether a program's name (the kernel keeps 15 bytes of it) is a
// connector's: vantorin-connect, or vantorin-check, which holds a state
// directory's lock only while it runs a job.
bool connectorName(const std::string& comm) {
  return comm == "vantorin-connec" || comm == "vantorin-check";
}

// The command line of process `pid`, its arguments joined by blanks.
std::string commandOf(const std::string& pid) {
  std::string command = procText("/proc/" + pid + "/cmdline");
  std::replace(command.begin(), command.end(), '\0', ' ');
  if (command.empty()) command = "[" + procText("/proc/" + pid + "/comm") + "]";
  return command;
}

// Every other process that holds the file of status `file` open, found by
// the device and inode of each of its descriptors.
std::vector<Holder> openersOf(const struct stat& file) {
  std::vector<Holder> holders;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return holders;
  const connector::Fd procFd(proc);
  const std::string self = std::to_string(::getpid());
  for (const std::string& pid : listDirectory(procFd.get(), Names::NumbersOnly)) {
    if (pid == self) continue;
    const connector::Fd fds(
        ::openat(procFd.get(), (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Another user's processes cannot be looked into, nor one that ended meanwhile.
    if (!fds) continue;
    for (const std::string& fd : listDirectory(fds.get(), Names::NumbersOnly)) {
      struct stat st {};
      // Followed: the link names the open file itself, wherever it lies now.
      if (::fstatat(fds.get(), fd.c_str(), &st, 0) != 0) continue;
      if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
      pid_t number = 0;
      std::from_chars(pid.data(), pid.data() + pid.size(), number);
      const std::vector<std::string> fields = statFields(pid);
      const bool stopped = !fields.empty() && (fields[0] == "T" || fields[0] == "t");
      holders.push_back(Holder{number, processGroup(fields), commandOf(pid),
                               connectorName(procText("/proc/" + pid + "/comm")), stopped});
      break;
    }
  }
  return holders;
}

// Whether the kernel's list of locks holds a flock on the file of status `file`;
// nothing when the list cannot be read.
std::optional<bool> flocked(const struct stat& file) {
  auto locks = connector::ReadBounded("/proc/locks", 1 << 24);
  if (!locks) return std::nullopt;
  std::string_view rest = *locks;
  while (!rest.empty()) {
    const std::string_view line = connector::takePiece(rest, "\n");
    // "1: FLOCK  ADVISORY  WRITE 8749 fe:00:10953655 0 EOF"; waiters carry "->".
    const std::vector<std::string> f = words(line);
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(f[5].c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino) {
      return true;
    }
  }
  return false;
}

// What stands in place of a lock file, in words, when it is not a regular
// file: a symbolic link, a directory, or one of the kinds the connector
// refuses without opening it (connector::LockFileRefusal gives ErrInvalid).
std::string lockFileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  return "a FIFO, socket or device";
}

// Who holds the lock on the regular lock file of status `st`, into `lock`.
void judgeLock(LockFile& lock, const struct stat& st) {
  const std::optional<bool> held = flocked(st);
  lock.unknown = !held;
  lock.held = held.value_or(false);
  if (lock.mayBeHeld()) lock.holders = openersOf(st);
}

// "cannot be read: " and the system's reason `why` for the directory `path`;
// for one of yours that you may not enter, its mode too.
std::string cannotReadText(const std::string& path, std::error_code why) {
  std::string text = "cannot be read: " + why.message();
  struct stat st {};
  if (why == std::errc::permission_denied && ::stat(path.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
    // A directory may be listed without the right to enter it, which
    // everything inside it needs.
    const bool listable = (st.st_mode & S_IRUSR) != 0 && (st.st_mode & S_IXUSR) == 0;
    text += " (its mode is " + octal(st.st_mode) +
            (listable ? ": you may list it but not enter it)" : ")");
  }
  return text;
}

}  // namespace

Looked lookAtStateDirectory(const std::string& path) {
  Looked looked;
  // Walked once: the walk opens the directory, or names the part at fault.
  auto walked = connector::walkStatePath(path);
  const std::error_code why = walked ? connector::stateRefusal(*walked) : walked.error();
  if (walked) {
    looked.fault = std::move(walked->fault);
    looked.missing = std::move(walked->missing);
  }
  if (!why) {
    looked.presence = Presence::Open;
    looked.dir = std::move(*walked->opened);
    return looked;
  }
  if (why == std::errc::no_such_file_or_directory) return looked;
  if (why != connector::ErrInvalid) {
    looked.presence = Presence::Unreadable;
    looked.why = cannotReadText(path, why);
    return looked;
  }
  // Refused: the walk says which part of the path breaks the rule, and why.
  // (A part that is not a directory is not refused but fails with ENOTDIR,
  // and reads as a directory that cannot be read, above.)
  looked.presence = Presence::Refused;
  looked.why =
      "is refused: " +
      describeDirectory(looked.fault, looked.fault.stateDirectory ? DirectoryPlace::StateDirectory
                                                                  : DirectoryPlace::OnTheWay) +
      "; nothing in it is read here";
  return looked;
}

Looked lookInside(const connector::OpenedDirectory& state, const std::string& name) {
  Looked looked;
  auto opened = connector::inspectPrivateDirectory(state, name);
  if (opened) {
    looked.presence = Presence::Open;
    looked.dir = std::move(*opened);
    return looked;
  }
  const std::error_code why = opened.error();
  if (why == std::errc::no_such_file_or_directory) return looked;
  struct stat st {};
  const bool seen = ::fstatat(state.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (why == connector::ErrInvalid && seen) {
    looked.presence = Presence::Refused;
    const connector::Fd part(
        ::openat(state.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    looked.fault = connector::PathFault{part ? connector::privateDirectoryFault(st, part.get())
                                             : connector::DirectoryFault::OtherOwner,
                                        connector::joinPath(state.path, name), st, false};
    looked.why = "is refused: " + describeDirectory(looked.fault, DirectoryPlace::Inside) +
                 "; nothing in it is read here";
    return looked;
  }
  if (seen && !S_ISDIR(st.st_mode)) {
    looked.presence = Presence::Refused;
    looked.why = "is not a directory";
    return looked;
  }
  looked.presence = Presence::Unreadable;
  looked.why = "cannot be read: " + why.message();
  if (why == std::errc::permission_denied && seen && S_ISDIR(st.st_mode) &&
      st.st_uid == ::getuid()) {
    looked.why += " (its mode is " + octal(st.st_mode) +
                  "; local-test sets it to 0700 and goes on, but what it holds cannot be "
                  "checked until then: chmod 700 it)";
  }
  return looked;
}

std::vector<std::string> entriesOf(int dirFd) { return listDirectory(dirFd, Names::All); }

LockFile lookAtLockFile(const connector::OpenedDirectory& journal) {
  LockFile file;
  struct stat st {};
  if (::fstatat(journal.fd.get(), connector::kLockFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return file;
  }
  file.exists = true;
  file.refused = connector::LockFileRefusal(st);
  if (file.refused) {
    file.kind = lockFileKind(st.st_mode);
    return file;
  }
  file.blocked = fileModeProblem(connector::joinPath(journal.path, connector::kLockFileName), st,
                                 FileUse::ReadWrite);
  judgeLock(file, st);
  return file;
}

bool holdsStop(int relayFd) {
  struct stat st {};
  return ::fstatat(relayFd, connector::kStopEntry, &st, 0) == 0;
}

std::string stateLockHolder(const std::string& stateDir) {
  const std::string path = connector::joinPath(
      connector::joinPath(stateDir, connector::kJournalDirName), connector::kLockFileName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "another process";
  LockFile lock;
  judgeLock(lock, st);
  if (!lock.mayBeHeld()) return "another process";
  const std::string ending = endingText(lock);
  return holdersText(lock) + (ending.empty() ? "" : "; to end: " + ending);
}

std::string holdersText(const LockFile& lock) {
  if (lock.holders.empty()) {
    return lock.unknown ? "possibly a process (the kernel's list of locks cannot be read)"
                        : "a process that cannot be seen from here (another user's)";
  }
  std::string text;
  // The connector first: the others are its agent and what that started.
  for (const bool connectors : {true, false}) {
    for (const Holder& h : lock.holders) {
      if (h.connector != connectors) continue;
      text += text.empty() ? "" : "; ";
      text += h.connector
                  ? "the connector, process " + std::to_string(h.pid)
                  : "process " + std::to_string(h.pid) + " (group " + std::to_string(h.group) + ")";
      text += ": " + inQuotesWhole(h.command);
      if (h.stopped) {
        text +=
            ", stopped (Ctrl-Z or SIGSTOP): it does nothing until it is continued (fg, or "
            "kill -CONT " +
            std::to_string(h.pid) + ")";
      }
    }
  }
  return text + (lock.unknown ? " (the kernel's list of locks cannot be read)" : "");
}

std::string endingText(const LockFile& lock) {
  std::string ending;
  // A connector ends its agent's whole tree when it is told to stop; its own
  // group may be that of the shell or script that started it.
  for (const Holder& h : lock.holders) {
    if (h.connector) ending += (ending.empty() ? "kill " : " ") + std::to_string(h.pid);
  }
  if (!ending.empty()) return ending;
  std::set<pid_t> leaders;
  for (const Holder& h : lock.holders) {
    if (h.pid == h.group) leaders.insert(h.pid);
  }
  std::set<pid_t> groups;
  for (const Holder& h : lock.holders) {
    // An agent leads a group of its own, which holds what it started too:
    // the whole group, where those would stay otherwise; never the checker's own.
    const bool agentGroup = leaders.count(h.group) != 0 && h.group != ::getpgrp();
    const std::string end =
        agentGroup ? "kill -- -" + std::to_string(h.group) : "kill " + std::to_string(h.pid);
    if (!agentGroup || groups.insert(h.group).second) ending += (ending.empty() ? "" : "; ") + end;
  }
  return ending;
}

bool connectorHolds(const LockFile& lock) {
  return std::any_of(lock.holders.begin(), lock.holders.end(),
                     [](const Holder& h) { return h.connector; });
}

Room roomOf(int dirFd) {
  Room room;
  struct statvfs fs {};
  if (::fstatvfs(dirFd, &fs) != 0) return room;
  room.known = true;
  room.block = fs.f_frsize > 0 ? fs.f_frsize : fs.f_bsize;
  if (room.block == 0) room.block = 1;
  // What an unprivileged user may use: the blocks and inodes kept for root
  // are not counted.
  room.bytes = static_cast<std::uint64_t>(fs.f_bavail) * room.block;
  room.files = fs.f_favail;
  // A file system without a fixed number of inodes reports none at all.
  room.countsFiles = fs.f_files != 0;
  room.readOnly = (fs.f_flag & ST_RDONLY) != 0;
  struct statfs kind {};
  if (::fstatfs(dirFd, &kind) == 0 && (kind.f_type == TMPFS_MAGIC || kind.f_type == RAMFS_MAGIC)) {
    room.directoryBytes = 0;
  }
  return room;
}

std::string roomText(const Room& room) {
  return "the file system that holds the state directory has " + std::to_string(room.bytes) +
         " bytes" +
         (room.countsFiles ? " and " + std::to_string(room.files) + " inodes" : std::string()) +
         " free for you (statvfs)";
}

std::string mountPointOf(const std::string& path) {
  struct stat st {};
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  const std::string real(resolved);
  std::free(resolved);
  if (::stat(real.c_str(), &st) != 0) return "";
  const auto info = connector::ReadBounded("/proc/self/mountinfo", 1 << 24);
  if (!info) return "";
  std::string found;
  std::string_view rest = *info;
  while (!rest.empty()) {
    const std::vector<std::string> f = words(connector::takePiece(rest, "\n"));
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the
    // device's major:minor, then the mount point, whose blanks are written \040.
    unsigned major = 0, minor = 0;
    if (f.size() < 5 || std::sscanf(f[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
    std::string point;
    for (std::size_t i = 0; i < f[4].size(); ++i) {
      if (f[4][i] == '\\' && i + 3 < f[4].size()) {
        point += static_cast<char>(std::stoi(f[4].substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += f[4][i];
      }
    }
    const bool under = point == "/" || real == point || real.starts_with(point + "/");
    // The last mount there wins: it hides those before it.
    if (under && point.size() >= found.size()) found = point;
  }
  return found;
}

std::optional<std::string> roomShortage(const Room& room, const std::vector<std::int64_t>& files) {
  if (!room.known || files.empty()) return std::nullopt;
  std::uint64_t bytes = 0;
  for (const std::int64_t size : files) {
    const auto n = size == kNewDirectory
                       ? room.directoryBytes
                       : static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    bytes += (n + room.block - 1) / room.block * room.block;
  }
  const bool noBytes = room.bytes < bytes;
  const bool noFiles = room.countsFiles && room.files < files.size();
  if (!noBytes && !noFiles) return std::nullopt;
  return roomText(room) + ", and what local-test writes next needs about " + std::to_string(bytes) +
         " bytes in " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") +
         ": it would fail with \"No space left on device\"";
}

RelayEvents relayEvents(int relayFd) {
  std::map<std::int64_t, std::string> bySequence;
  for (const std::string& name : entriesOf(relayFd)) {
    if (const auto sequence = connector::EventFileSequence(name)) bySequence[*sequence] = name;
  }
  RelayEvents events;
  for (const auto& [sequence, name] : bySequence) {
    auto text = connector::readOwnFile(relayFd, name, protocol::kMaxEventFileBytes);
    connector::Event event;
    if (!text) {
      events.unread.push_back({name, text.error().message()});
    } else if (auto why = connector::ReadStrict(*text, event)) {
      events.unread.push_back({name, describeReading(why, *text)});
    } else {
      events.byJob[{event.JobID, event.Generation}].push_back(name);
    }
  }
  return events;
}

std::string phaseName(const std::string& phase) {
  return phase == protocol::kRunning || connector::IsFinalPhase(phase) ? phase : inQuotes(phase);
}

FoundRecord judgeFound(const connector::Record& record, const connector::Assignment& claim,
                       int relayFd, const Room& room) {
  // The closing event's time at its longest text, nine digits of fraction,
  // as the connector's clock may give it.
  connector::Time now = connector::Now();
  now.nanos |= 1;
  const connector::Record recovered = connector::Recovered(record, claim, now);
  FoundRecord found{recovered.Phase, std::nullopt, false};
  if (const auto v = connector::CheckRecovery(record, recovered)) {
    found.trouble = "local-test cannot save it " +
                    std::string(record.Phase == protocol::kRunning ? "closed" : "delivered") +
                    ": " + describe(v) + "; the save is refused, and it stays as it is";
    return found;
  }
  const auto events = static_cast<std::int64_t>(recovered.Events.size());
  std::vector<std::int64_t> writes;
  if (const auto last = connector::LastRecoverySave(record, recovered)) {
    // The new record is written beside the old one before it replaces it.
    writes.push_back(static_cast<std::int64_t>(connector::ToJSON(*last).value_or("").size()));
  }
  for (std::int64_t i = recovered.DeliveredCount; i < events; ++i) {
    const connector::Event& event = recovered.Events[static_cast<std::size_t>(i)];
    const std::string name = connector::EventFileName(event.Sequence);
    // No folder yet: the first delivery makes it, and every file in it.
    auto stored = relayFd < 0 ? connector::Result<std::string>(std::string())
                              : connector::readOwnFile(relayFd, name, protocol::kMaxEventFileBytes);
    if (relayFd < 0 || (!stored && stored.error() == std::errc::no_such_file_or_directory)) {
      writes.push_back(static_cast<std::int64_t>(connector::ToJSON(event).value_or("").size()));
      continue;
    }
    const std::string fails = "delivering event " + std::to_string(event.Sequence) +
                              " fails: " + std::string(connector::kRelayDirName) + "/" + name;
    if (!stored) {
      found.trouble = fails + " cannot be read: " + stored.error().message();
      return found;
    }
    // The relay never rewrites an event: a delivery again must match it.
    if (connector::MatchStoredEvent(*stored, event)) {
      found.trouble =
          fails + " holds another event than the record's, and the relay never rewrites one";
      return found;
    }
  }
  // Nothing written, nothing short: a record left as it is needs no room.
  if (auto shortage = roomShortage(room, writes)) {
    found.trouble = *shortage;
    found.noRoom = true;
  }
  return found;
}

}  // namespace check
