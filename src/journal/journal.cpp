#include "journal/journal.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"
#include "system/text.hpp"

namespace connector {
namespace {

// Opens "connector.lock" in `dirFd` for reading and writing, creating it when
// it is missing and `ifMissing` allows. Deliberately without O_CLOEXEC: the
// agent inherits the descriptor, so the lock stays held for as long as an
// agent that outlives the connector runs. O_NOFOLLOW keeps a symbolic link
// from opening its target, and O_NONBLOCK a FIFO put in place of the file
// after it was judged from blocking the open; a new file is created
// exclusively, which never follows one, so that it gets exactly
// kPrivateFileMode; a file found keeps its mode.
[[nodiscard]] Result<Fd> openLockFile(int dirFd, IfMissing ifMissing) {
  for (;;) {
    Fd fd(::openat(dirFd, kLockFileName, O_RDWR | O_NOFOLLOW | O_NONBLOCK));
    if (fd) return fd;
    if (errno != ENOENT || ifMissing == IfMissing::Fail) return fail(lastError());
    auto made = createPrivateFile(dirFd, kLockFileName, O_RDWR);
    // Another connector may have made it meanwhile: that one is opened.
    if (made || made.error() != std::errc::file_exists) return made;
  }
}

std::string hexDigest(std::string_view bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return lowerHex(digest);
}

// What a file other than a regular one is, for the words of a refusal.
const char* fileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
  }
  return "a file of another kind";
}

}  // namespace

std::error_code LockFileRefusal(const struct stat& st) noexcept {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return {ELOOP, std::system_category()};
  if (S_ISDIR(st.st_mode)) return {EISDIR, std::system_category()};
  return ErrInvalid;
}

Result<Fd> TakeOwnerLock(int dirFd, IfMissing ifMissing) {
  // A FIFO, socket or device is refused before it is opened: none is a file
  // to lock, and opening a device can act on it.
  struct stat st {};
  if (::fstatat(dirFd, kLockFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      LockFileRefusal(st) == ErrInvalid) {
    return fail(ErrInvalid);
  }
  auto opened = openLockFile(dirFd, ifMissing);
  if (!opened) return fail(opened.error());
  Fd fd = std::move(*opened);
  if (::fstat(fd.get(), &st) != 0) return fail(lastError());
  if (!S_ISREG(st.st_mode)) return fail(ErrInvalid);
  // A child's descriptors 0 to 2 are replaced by its standard streams: the
  // lock must sit above them to reach the agent, whatever this process was
  // started with. The copy is inheritable too.
  if (fd.get() < 3) {
    Fd above(::fcntl(fd.get(), F_DUPFD, 3));
    if (!above) return fail(lastError());
    fd = std::move(above);
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(ErrBusy);
  return fd;
}

Result<Journal> OpenJournal(const OpenedDirectory& stateDir, const std::string& name) {
  // The journal directory must not be a symbolic link: whoever could change
  // the link could move the state elsewhere.
  auto opened = openPrivateDirectory(stateDir, name, IfMissing::Create);
  if (!opened) return fail(opened.error());
  auto lock = TakeOwnerLock(opened->fd.get(), IfMissing::Create);
  if (!lock) return fail(lock.error());
  return Journal(std::move(*opened), std::move(*lock));
}

Result<Journal> OpenJournal(const std::string& dir) {
  const SplitPath split = splitPath(dir);
  auto stateDir = openStateDirectory(split.parent);
  if (!stateDir) return fail(stateDir.error());
  return OpenJournal(*stateDir, split.name);
}

std::string RecordFileName(const Assignment& assignment) {
  const std::string key[] = {assignment.AccountID, assignment.DeviceID, assignment.JobID,
                             std::to_string(assignment.Generation)};
  // The key is hashed as the JSON writer escapes it, so that the name follows
  // from the stored text alone.
  return hexDigest(ToJSONStrings(key)) + ".json";
}

bool IsRecordFileName(std::string_view name) noexcept {
  constexpr std::string_view kSuffix = ".json";
  constexpr std::size_t kDigits = 2 * SHA256_DIGEST_SIZE;
  return name.size() == kDigits + kSuffix.size() && name.ends_with(kSuffix) &&
         name.find_first_not_of("0123456789abcdef") == kDigits;
}

bool SameApartFromLease(const Assignment& stored, const Assignment& assignment) {
  Assignment leased = stored;
  leased.LeaseID = assignment.LeaseID;
  leased.LeaseExpiresAt = assignment.LeaseExpiresAt;
  return leased == assignment;
}

Result<std::optional<Record>> Journal::Load(const Assignment& assignment) const {
  StoredRecord stored = ReadRecordFile(dirFd.get(), RecordFileName(assignment), &assignment);
  if (stored.refused) return fail(stored.refused.failure);
  return std::move(stored.record);
}

Violation CheckRecord(const Record& record, std::string_view name, const Assignment& assignment) {
  const auto invalid = [](Rule rule, std::string member, std::string found, std::string wanted) {
    return Violation{.failure = ErrInvalid,
                     .rule = rule,
                     .member = std::move(member),
                     .found = std::move(found),
                     .wanted = std::move(wanted)};
  };
  // The name follows from the key alone, so a record under another name
  // belongs to another job generation whatever else it holds.
  const std::string own = RecordFileName(record.Assignment);
  if (name != own) return invalid(Rule::MisplacedRecord, "", std::string(name), own);
  if (!SameApartFromLease(record.Assignment, assignment)) {
    Assignment leased = record.Assignment;
    leased.LeaseID = assignment.LeaseID;
    leased.LeaseExpiresAt = assignment.LeaseExpiresAt;
    auto differs = FirstDifference(leased, assignment).value_or(MemberDifference{});
    return invalid(Rule::OtherAssignment, "assignment." + differs.member, std::move(differs.first),
                   std::move(differs.second));
  }

  const auto eventCount = static_cast<std::int64_t>(record.Events.size());
  if (record.DeliveredCount < 0 || record.DeliveredCount > eventCount) {
    return invalid(Rule::OutOfRange, "deliveredCount", std::to_string(record.DeliveredCount),
                   "0 to " + std::to_string(eventCount));
  }

  std::int64_t sequence = 0;
  for (const Event& event : record.Events) {
    const std::string at = "events[" + std::to_string(sequence) + "].";
    ++sequence;
    if (event.JobID != assignment.JobID) {
      return invalid(Rule::OtherJob, at + "jobId", event.JobID, assignment.JobID);
    }
    if (event.Generation != assignment.Generation) {
      return invalid(Rule::OtherJob, at + "generation", std::to_string(event.Generation),
                     std::to_string(assignment.Generation));
    }
    if (event.Sequence != sequence) {
      return invalid(Rule::Misnumbered, at + "sequence", std::to_string(event.Sequence),
                     std::to_string(sequence));
    }
    const std::string id = MakeEventID(assignment.JobID, assignment.Generation, sequence);
    if (event.EventID != id) return invalid(Rule::WrongEventID, at + "eventId", event.EventID, id);
  }
  return {};
}

Violation CheckRecordSize(std::int64_t bytes, std::int64_t keepFree) {
  const std::int64_t allowed = protocol::kMaxRecordBytes - keepFree;
  if (bytes <= allowed) return {};
  return Violation{.failure = ErrInvalid,
                   .rule = Rule::RecordTooLarge,
                   .found = std::to_string(bytes),
                   .wanted = std::to_string(allowed)};
}

StoredRecord DecodeRecord(std::string_view bytes, std::string_view name,
                          const Assignment* assignment) {
  StoredRecord stored;
  Record record;
  stored.refused = ReadStrict(bytes, record);
  if (stored.refused) return stored;
  stored.refused = CheckRecord(record, name, assignment ? *assignment : record.Assignment);
  stored.record = std::move(record);
  return stored;
}

StoredRecord ReadRecordFile(int dirFd, const std::string& name, const Assignment* assignment) {
  auto bytes = readOwnFile(dirFd, name, protocol::kMaxRecordBytes);
  if (bytes) return DecodeRecord(*bytes, name, assignment);
  StoredRecord stored;
  const std::error_code ec = bytes.error();
  // Only a missing file means "no record yet"; anything else may hide one.
  if (ec == std::errc::no_such_file_or_directory) return stored;
  stored.refused = Violation{.failure = ec, .rule = Rule::CannotRead, .found = ec.message()};
  // Which of the reader's two refusals it was, for the words: the file's
  // status, taken again, tells them apart.
  struct stat st {};
  if (ec == ErrInvalid && ::fstatat(dirFd, name.c_str(), &st, 0) == 0) {
    if (S_ISREG(st.st_mode)) {
      stored.refused.rule = Rule::RecordTooLarge;
      stored.refused.found = std::to_string(st.st_size);
      stored.refused.wanted = std::to_string(protocol::kMaxRecordBytes);
    } else {
      stored.refused.rule = Rule::NotRegularFile;
      stored.refused.found = fileKind(st.st_mode);
    }
  }
  return stored;
}

std::error_code Journal::Save(const Record& record, std::int64_t keepFree) const {
  auto text = ToJSON(record);
  if (!text) return text.error();
  if (auto v = CheckRecordSize(static_cast<std::int64_t>(text->size()), keepFree)) {
    return v.failure;
  }
  return atomicWrite(dirFd.get(), RecordFileName(record.Assignment), *text);
}

namespace {

// The serial number of the next event form made, in any kept record of this
// process; one process makes far fewer than 2^64.
std::atomic<std::uint64_t> nextFormSerial{1};

}  // namespace

KeptRecord::KeptRecord(connector::Record record) {
  std::vector<Event> events = std::move(record.Events);
  record.Events.clear();
  kept = std::move(record);
  setAssignment(std::move(kept.Assignment));
  kept.Events.reserve(events.size());
  eventForms.reserve(events.size());
  formSerials.reserve(events.size());
  for (Event& event : events) append(std::move(event));
}

void KeptRecord::setAssignment(connector::Assignment assignment) {
  assignmentForm = ToJSON(assignment).value_or(std::string());
  kept.Assignment = std::move(assignment);
}

void KeptRecord::append(Event event) {
  std::string form = ToJSON(event).value_or(std::string());
  // The writer leaves room for escapes that a text rarely has; a form kept
  // for the job's whole run gives it back.
  form.shrink_to_fit();
  eventBytes += form.size();
  eventForms.push_back(std::make_shared<const std::string>(std::move(form)));
  formSerials.push_back(nextFormSerial.fetch_add(1, std::memory_order_relaxed));
  kept.Events.push_back(std::move(event));
}

void KeptRecord::removeLast() {
  eventBytes -= eventForms.back()->size();
  eventForms.pop_back();
  formSerials.pop_back();
  kept.Events.pop_back();
}

Result<RecordFrame> KeptRecord::frame() const {
  const bool unwritable =
      assignmentForm.empty() ||
      std::any_of(eventForms.begin(), eventForms.end(), [](const auto& f) { return f->empty(); });
  if (unwritable) return fail(ErrInvalid);
  return ToJSONFrame(assignmentForm, kept.Phase, kept.DeliveredCount);
}

Result<std::size_t> KeptRecord::jsonSize() const {
  auto framed = frame();
  if (!framed) return fail(framed.error());
  return framed->size(eventForms.size(), eventBytes);
}

std::error_code Journal::Save(const KeptRecord& record, std::int64_t keepFree) const {
  auto frame = record.frame();
  if (!frame) return frame.error();
  const std::size_t size = frame->size(record.forms().size(), record.formBytes());
  if (auto v = CheckRecordSize(static_cast<std::int64_t>(size), keepFree)) return v.failure;
  // Room for the largest record there may be, taken once: the buffer then
  // never moves as the record grows, and the memory behind it becomes
  // resident only as far as the largest record saved reaches.
  if (saveBuffer.capacity() < static_cast<std::size_t>(protocol::kMaxRecordBytes)) {
    saveBuffer.reserve(static_cast<std::size_t>(protocol::kMaxRecordBytes));
  }
  const auto forms = record.forms();
  const auto serials = record.serials();
  // What the last save wrote and this one would write again stays: the head,
  // when it is the same, and then the event forms up to the first that is
  // not the same form.
  std::size_t same = 0;
  const std::string& head = frame->head;
  if (savedHeadSize == head.size() && saveBuffer.compare(0, head.size(), head) == 0) {
    while (same < savedSerials.size() && same < serials.size() &&
           savedSerials[same] == serials[same]) {
      ++same;
    }
  }
  savedSerials.resize(same);
  savedFormEnds.resize(same);
  // Only the growth is filled, once: what lies beyond the size is never
  // touched, so that it takes no memory.
  if (saveBuffer.size() < size) saveBuffer.resize(size);
  char* const text = saveBuffer.data();
  char* w = text;
  const auto put = [&w](std::string_view bytes) {
    std::memcpy(w, bytes.data(), bytes.size());
    w += bytes.size();
  };
  if (same == 0) {
    put(head);
    savedHeadSize = head.size();
  } else {
    w = text + savedFormEnds.back();
  }
  for (std::size_t i = same; i < forms.size(); ++i) {
    if (i != 0) *w++ = ',';
    put(*forms[i]);
    savedSerials.push_back(serials[i]);
    savedFormEnds.push_back(static_cast<std::size_t>(w - text));
  }
  put(frame->tail);
  return atomicWrite(dirFd.get(), RecordFileName(record.record().Assignment),
                     std::string_view(text, size));
}

std::error_code Journal::Close() { return lock.close(); }

}  // namespace connector
