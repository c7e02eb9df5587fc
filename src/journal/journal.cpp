#include "journal/journal.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"

namespace connector {
namespace {

// Opens "connector.lock" in `dirFd` for reading and writing, creating it when
// it is missing. Deliberately without O_CLOEXEC: the agent inherits the
// descriptor, so the lock stays held for as long as an agent that outlives
// the connector runs. O_NOFOLLOW keeps a symbolic link from opening its
// target, and a new file is created exclusively, which never follows one, so
// that it gets exactly kPrivateFileMode; a file found keeps its mode.
[[nodiscard]] Result<Fd> openLockFile(int dirFd) {
  for (;;) {
    Fd fd(::openat(dirFd, kLockFileName, O_RDWR | O_NOFOLLOW));
    if (fd) return fd;
    if (errno != ENOENT) return fail(lastError());
    auto made = createPrivateFile(dirFd, kLockFileName, O_RDWR);
    // Another connector may have made it meanwhile: that one is opened.
    if (made || made.error() != std::errc::file_exists) return made;
  }
}

// Opens "connector.lock" in `dirFd` and takes the owner lock on it; ErrBusy
// when another descriptor holds it, in this process or another.
[[nodiscard]] Result<Fd> lockFile(int dirFd) {
  // A FIFO, socket or device is refused before it is opened: none is a file
  // to lock, and opening a device can act on it.
  struct stat st {};
  if (::fstatat(dirFd, kLockFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      lockFileRefusal(st) == ErrInvalid) {
    return fail(ErrInvalid);
  }
  auto opened = openLockFile(dirFd);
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

std::string hexDigest(std::string_view bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

}  // namespace

std::error_code lockFileRefusal(const struct stat& st) noexcept {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return {ELOOP, std::system_category()};
  if (S_ISDIR(st.st_mode)) return {EISDIR, std::system_category()};
  return ErrInvalid;
}

Result<Journal> OpenJournal(const OpenedDirectory& stateDir, const std::string& name) {
  // The journal directory must not be a symbolic link: whoever could change
  // the link could move the state elsewhere.
  auto opened = openPrivateDirectory(stateDir, name, IfMissing::Create);
  if (!opened) return fail(opened.error());
  auto lock = lockFile(opened->fd.get());
  if (!lock) return fail(lock.error());
  return Journal(std::move(*opened), std::move(*lock));
}

Result<Journal> OpenJournal(const std::string& dir) {
  const SplitPath split = splitPath(dir);
  auto stateDir = openStateDirectory(split.parent);
  if (!stateDir) return fail(stateDir.error());
  auto journal = OpenJournal(*stateDir, split.name);
  if (journal) journal->dir = dir;
  return journal;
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

bool sameApartFromLease(const Assignment& stored, const Assignment& assignment) {
  Assignment leased = stored;
  leased.LeaseID = assignment.LeaseID;
  leased.LeaseExpiresAt = assignment.LeaseExpiresAt;
  return leased == assignment;
}

std::string Journal::path(const Assignment& assignment) const {
  return dir + "/" + RecordFileName(assignment);
}

Result<std::optional<Record>> Journal::Load(const Assignment& assignment) const {
  auto bytes = readOwnFile(dirFd.get(), RecordFileName(assignment), protocol::kMaxRecordBytes);
  if (!bytes) {
    const std::error_code ec = bytes.error();
    // Only a missing file means "no record yet"; anything else may hide one.
    if (ec.category() == std::system_category() && ec.value() == ENOENT) {
      return std::optional<Record>();
    }
    return fail(ec);
  }

  auto record = decodeRecord(*bytes, assignment);
  if (!record) return fail(record.error());
  return std::optional<Record>(std::move(*record));
}

Result<Record> decodeRecord(std::string_view bytes, const Assignment& assignment) {
  Record record;
  if (auto ec = DecodeStrict(bytes, record)) return fail(ec);

  if (!sameApartFromLease(record.Assignment, assignment)) return fail(ErrInvalid);

  const auto eventCount = static_cast<std::int64_t>(record.Events.size());
  if (record.DeliveredCount < 0 || record.DeliveredCount > eventCount) return fail(ErrInvalid);

  std::int64_t sequence = 0;
  for (const Event& event : record.Events) {
    ++sequence;
    if (event.JobID != assignment.JobID || event.Generation != assignment.Generation ||
        event.Sequence != sequence ||
        event.EventID != MakeEventID(assignment.JobID, assignment.Generation, sequence)) {
      return fail(ErrInvalid);
    }
  }
  return record;
}

std::error_code Journal::Save(const Record& record, std::int64_t keepFree) const {
  auto text = ToJSON(record);
  if (!text) return text.error();
  if (static_cast<std::int64_t>(text->size()) > protocol::kMaxRecordBytes - keepFree) {
    return ErrInvalid;
  }
  return atomicWrite(dirFd.get(), RecordFileName(record.Assignment), *text);
}

std::error_code Journal::Close() { return lock.close(); }

}  // namespace connector
