#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "records/json.hpp"
#include "records/records.hpp"
#include "system/directory.hpp"
#include "system/error.hpp"
#include "system/fd.hpp"
#include "system/file_io.hpp"

namespace connector {

// A record kept with the JSON form of its assignment and of each of its
// events, each made once, when it is put in, so that saving the record again
// and again as it grows writes the kept forms instead of encoding them anew.
// Its events change only through the calls below, which keep the forms in
// step; phase and delivered count are written out at each save.
class KeptRecord {
 public:
  KeptRecord() = default;
  explicit KeptRecord(connector::Record record);

  const connector::Record& record() const noexcept { return kept; }
  const std::vector<Event>& events() const noexcept { return kept.Events; }

  void setAssignment(connector::Assignment assignment);
  void setPhase(std::string_view phase) { kept.Phase = phase; }
  void setDeliveredCount(std::int64_t count) noexcept { kept.DeliveredCount = count; }
  void append(Event event);
  void removeLast();
  // Removes the events for which `drop` is true.
  template <class Predicate>
  void removeIf(Predicate drop) {
    std::size_t to = 0;
    for (std::size_t from = 0; from < kept.Events.size(); ++from) {
      if (drop(std::as_const(kept.Events[from]))) {
        // Counted off here: the slot is written over by a later event's form.
        eventBytes -= eventForms[from]->size();
        continue;
      }
      if (to != from) {
        kept.Events[to] = std::move(kept.Events[from]);
        eventForms[to] = std::move(eventForms[from]);
        formSerials[to] = formSerials[from];
      }
      ++to;
    }
    kept.Events.resize(to);
    eventForms.resize(to);
    formSerials.resize(to);
  }

  // The size of the record's JSON form; ErrInvalid, as ToJSON, when a time in
  // it cannot be written.
  [[nodiscard]] Result<std::size_t> jsonSize() const;
  // The frame that the kept forms go into (ToJSONFrame); ErrInvalid as jsonSize.
  [[nodiscard]] Result<RecordFrame> frame() const;
  // The events' forms, in order, and their sizes added up. A form never
  // changes once made, and shares it when the record is copied.
  std::span<const std::shared_ptr<const std::string>> forms() const noexcept { return eventForms; }
  std::size_t formBytes() const noexcept { return eventBytes; }
  // Each form's serial number, in the same order: given once, when the form
  // is made, and never again in this process, so that the same number is
  // the same form. The journal tells by them what a save would write again,
  // without holding on to the forms it wrote.
  std::span<const std::uint64_t> serials() const noexcept { return formSerials; }

 private:
  connector::Record kept;
  // The forms, empty where a time could not be written: no form is empty.
  std::string assignmentForm;
  std::vector<std::shared_ptr<const std::string>> eventForms;
  std::vector<std::uint64_t> formSerials;
  std::size_t eventBytes = 0;  // the forms' sizes added up
};

// An open journal: its directory, opened once and reached only through its
// descriptor, and the owner lock on "connector.lock" in it, held until Close.
// Move-only; used by one task at a time.
class Journal {
 public:
  // The stored record of the assignment's job generation; nothing when there
  // is no record file. ErrInvalid for anything but a regular file, a file
  // above 2,000,000 bytes, one that does not read strictly, and a record that
  // CheckRecord refuses; other failures as the system reports them. It is
  // ReadRecordFile's verdict on the file that RecordFileName names.
  [[nodiscard]] Result<std::optional<Record>> Load(const Assignment& assignment) const;

  // Replaces the record file of the record's own assignment with the record's
  // JSON form through atomicWrite. ErrInvalid, writing nothing, when that form
  // breaks CheckRecordSize: above 2,000,000 bytes, or fewer than `keepFree` of
  // them left unused.
  [[nodiscard]] std::error_code Save(const Record& record, std::int64_t keepFree = 0) const;
  // Save for a kept record: the same file, put together from the kept forms.
  [[nodiscard]] std::error_code Save(const KeptRecord& record, std::int64_t keepFree = 0) const;

  // Releases the owner lock by closing its descriptor; the lock file stays.
  // Call it once; the journal must not be used afterwards.
  [[nodiscard]] std::error_code Close();

 private:
  friend Result<Journal> OpenJournal(const OpenedDirectory& stateDir, const std::string& name);
  Journal(OpenedDirectory opened, Fd lockFd) noexcept
      : dirFd(std::move(opened.fd)), lock(std::move(lockFd)) {}

  Fd dirFd;
  // The text of the last save of a kept record, which the next one writes
  // over from the first event form that is not the same (or from the start,
  // when the frame's head differs): a record that only grows costs each save
  // its new events, not a copy of the whole. The forms are known by their
  // serial numbers, with where each ends in the text.
  mutable std::string saveBuffer;
  mutable std::size_t savedHeadSize = 0;
  mutable std::vector<std::uint64_t> savedSerials;
  mutable std::vector<std::size_t> savedFormEnds;
  Fd lock;  // deliberately inheritable: an agent shares the lock for as long as it runs
};

// The journal's directory in a state directory.
inline constexpr char kJournalDirName[] = "private-state";

// The owner lock's file in a journal directory.
inline constexpr char kLockFileName[] = "connector.lock";

// What taking the owner lock meets in a lock file whose status `st` was taken
// without following a symbolic link: nothing for a regular file; ELOOP for a
// symbolic link and EISDIR for a directory, as opening it fails; ErrInvalid
// for any other kind (a FIFO, a socket, a device), which is refused without
// being opened.
[[nodiscard]] std::error_code LockFileRefusal(const struct stat& st) noexcept;

// Takes the owner lock: an exclusive non-blocking flock on "connector.lock"
// in the journal directory `dirFd`, on a descriptor above 2 that a child
// inherits. A missing lock file is created exactly 0600 whatever the
// file-creation mask, or, with IfMissing::Fail, fails with ENOENT. A lock file
// that LockFileRefusal refuses fails as it says, before it is opened and
// again on the descriptor; ErrBusy when another descriptor holds the lock, in
// this process or another.
[[nodiscard]] Result<Fd> TakeOwnerLock(int dirFd, IfMissing ifMissing);

// The name of the record file of the assignment's job generation in a
// journal directory: the SHA-256 (lowercase hexadecimal) of the JSON array
// [AccountID, DeviceID, JobID, Generation in decimal], then ".json". Lease
// and texts are not part of the name. Load and Save reach the file by it
// through the directory's descriptor; tools look at a journal by it without
// opening the journal.
std::string RecordFileName(const Assignment& assignment);

// Whether `name` has the shape RecordFileName gives: 64 lowercase hexadecimal
// digits and ".json".
bool IsRecordFileName(std::string_view name) noexcept;

// Whether the assignment `stored` in a record is the job generation of
// `assignment` as Load requires: equal in everything but the lease (LeaseID
// and LeaseExpiresAt), so that a renewed lease finds the same record.
bool SameApartFromLease(const Assignment& stored, const Assignment& assignment);

// The checks that Load makes on a record read strictly from the record file
// `name` for the claim `assignment`, in this order, each failure ErrInvalid:
// the name is RecordFileName of the record's own assignment
// (Rule::MisplacedRecord); the stored assignment equals the claim apart from
// the lease (Rule::OtherAssignment, with the first member that differs);
// DeliveredCount lies in 0..events (Rule::OutOfRange, member
// "deliveredCount"); and event i (from 1) is of the claim's job and
// generation (Rule::OtherJob), has sequence i (Rule::Misnumbered) and the id
// MakeEventID gives them (Rule::WrongEventID). Phase, kinds, texts and times
// are not judged: what they mean is the engine's.
Violation CheckRecord(const Record& record, std::string_view name, const Assignment& assignment);

// The size rule of Save: a record whose JSON form has `bytes` bytes is saved
// only if it stays within 2,000,000 bytes less `keepFree`; otherwise
// Rule::RecordTooLarge (ErrInvalid), `found` the size, `wanted` the bytes
// allowed.
Violation CheckRecordSize(std::int64_t bytes, std::int64_t keepFree = 0);

// A record file as Load judges it.
struct StoredRecord {
  std::optional<Record> record;  // what the file holds whenever it reads strictly, refused or not
  Violation refused;  // why Load refuses the file; none when it takes it, or there is none
};

// The checks of Load on the bytes of record file `name` for `assignment`:
// strict reading (ReadStrict's violation), then CheckRecord. `assignment`
// null stands for the claim of the record's own job generation, as a tool
// that looks at a journal without a job file judges it.
StoredRecord DecodeRecord(std::string_view bytes, std::string_view name,
                          const Assignment* assignment);

// Load's reading of the record file `name` in the open journal directory
// `dirFd` (symbolic links treated as Load treats them), and DecodeRecord on
// what it reads. Neither record nor refusal when no file has the name
// (ENOENT: anything else may hide a record). Refusals of the file itself:
// Rule::NotRegularFile (`found` what it is), Rule::RecordTooLarge (above
// 2,000,000 bytes), both ErrInvalid; Rule::CannotRead with the system's
// failure for one that cannot be opened or read. Reads only.
StoredRecord ReadRecordFile(int dirFd, const std::string& name, const Assignment* assignment);

// Opens the journal directory `name` in the open state directory `stateDir`
// with openPrivateDirectory (created 0700 when missing; ErrInvalid for a
// symbolic link, a directory of another user than the real user id, or one
// that another user may write into; set to exactly 0700), and takes an
// exclusive non-blocking flock on "connector.lock" in it, created exactly
// 0600 whatever the file-creation mask (a lock file found keeps its mode):
// ErrBusy when another journal holds it. A lock file that is a symbolic link fails with ELOOP, a
// directory with EISDIR, and any other kind but a regular file (a FIFO, a socket, a device) with
// ErrInvalid, without being opened. Other failures come as the system reports them; nothing created
// is removed.
[[nodiscard]] Result<Journal> OpenJournal(const OpenedDirectory& stateDir, const std::string& name);

// OpenJournal on the last component of `dir`, in the directory that holds
// it, opened (and created with its missing parents) by openStateDirectory,
// which judges every directory on the way first.
[[nodiscard]] Result<Journal> OpenJournal(const std::string& dir);

}  // namespace connector
