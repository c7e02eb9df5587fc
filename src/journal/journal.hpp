#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "records/records.hpp"
#include "system/error.hpp"
#include "system/fd.hpp"

namespace connector {

// An open journal: its directory, and the owner lock on "connector.lock" in
// it, held until Close. Move-only; used by one task at a time.
class Journal {
 public:
  // The record file of the assignment's job generation: the directory, "/",
  // the SHA-256 (lowercase hexadecimal) of the JSON array [AccountID, DeviceID,
  // JobID, Generation in decimal], then ".json". Lease and texts are not part
  // of the name.
  std::string path(const Assignment& assignment) const;

  // The stored record of the assignment's job generation; nothing when there
  // is no record file. ErrInvalid for a file above 2,000,000 bytes, one that
  // does not read strictly, one whose assignment differs from `assignment` in
  // anything but the lease, a DeliveredCount outside 0..events, or events not
  // numbered 1, 2, ... with their ids; other failures as the system reports them.
  [[nodiscard]] Result<std::optional<Record>> Load(const Assignment& assignment) const;

  // Replaces the record file of the record's own assignment with the record's
  // JSON form through atomicWrite. ErrInvalid, writing nothing, when that form
  // exceeds 2,000,000 bytes, or leaves fewer than `keepFree` of them unused.
  [[nodiscard]] std::error_code Save(const Record& record, std::int64_t keepFree = 0) const;

  // Releases the owner lock by closing its descriptor; the lock file stays.
  // Call it once; the journal must not be used afterwards.
  [[nodiscard]] std::error_code Close();

  // The directory exactly as given to OpenJournal.
  const std::string& directory() const noexcept { return dir; }

 private:
  friend Result<Journal> OpenJournal(const std::string& dir);
  Journal(std::string dirPath, Fd lockFd) noexcept
      : dir(std::move(dirPath)), lock(std::move(lockFd)) {}

  std::string dir;
  Fd lock;  // deliberately inheritable: an agent shares the lock for as long as it runs
};

// The owner lock's file in a journal directory.
inline constexpr char kLockFileName[] = "connector.lock";

// The name of the assignment's record file in a journal directory, as path()
// places it there; for tools that look at a journal without opening it.
std::string RecordFileName(const Assignment& assignment);

// The checks of Load on the bytes of a record file: the record they hold if
// they read strictly and belong to `assignment` as Load requires; ErrInvalid
// otherwise.
[[nodiscard]] Result<Record> decodeRecord(std::string_view bytes, const Assignment& assignment);

// Creates `dir` and missing parents (mode 0700), refuses it (ErrInvalid) when
// it is a symbolic link, not a directory, or owned by another user than the
// real user id, sets its mode to exactly 0700, and takes an exclusive
// non-blocking flock on "connector.lock" in it (created 0600, a symbolic link
// refused): ErrBusy when another journal holds it. Other failures come as the
// system reports them; nothing created is removed.
[[nodiscard]] Result<Journal> OpenJournal(const std::string& dir);

}  // namespace connector
