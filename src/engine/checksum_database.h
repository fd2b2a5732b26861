// The run's checksum database, the one owner of what the run remembers: the
// operations a run needs, whatever kind of database stands behind them (the
// file pair, FilePairDatabase, is the first). An implementation keeps the
// index current with what it loads and appends, and prints nothing: what it
// has to say, and every append it stores or takes back, it tells as events
// (engine/run_events.h) to the listener it reports to.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/run_events.h"
#include "engine/name_lines.h"
#include "engine/sha256.h"
#include "platform/status.h"

namespace kyt {

// What a load is told: the most records the index may take (a database
// that holds more is refused before anything is read or written), and a
// test for a break, polled every few thousand records.
struct LoadControl {
  int64_t max_records = INT64_MAX;
  std::function<bool()> break_requested;
};

struct LoadResult {
  enum class Outcome {
    kLoaded,    // into the index; an index short of memory tells so itself
    kTooLarge,  // the database holds more than max_records: nothing read
    kBroken,    // a break came while loading: the index holds only a part
    // A break came while the load waited for another run's lock on the
    // database: nothing was read, created or repaired.
    kBrokenWhileWaiting,
  };
  Outcome outcome = Outcome::kLoaded;
  // The records read into the index; with kTooLarge, those the database holds.
  int64_t records = 0;
  // The database is not there (no checksum database file; on a server, no
  // table of kyt's): nothing was known to the load.
  bool missing = false;
};

class ChecksumDatabase {
 public:
  // A run that adds many files keeps the append lock for a while instead of
  // taking it for every append; it lets go at the latest after this.
  static constexpr double kLockHoldSeconds = 0.05;

  virtual ~ChecksumDatabase() = default;

  // From now on events go to `events` (null: to nobody); returns the
  // listener they went to before.
  RunEvents* ReportTo(RunEvents* events) {
    RunEvents* before = events_;
    events_ = events;
    return before;
  }

  // From now on every wait for the database (for another run's lock on
  // it) asks `break_requested` as it goes, and ends when it says so.
  void WatchForBreak(std::function<bool()> break_requested) { break_requested_ = std::move(break_requested); }
  // True once a break ended a wait for the database. From then on nothing
  // waits for it and nothing is appended; the run ends as broken off.
  bool broken_off() const { return broken_off_; }

  // Loads the records into the index. With `add` it first creates an empty
  // database when there is none, or brings it in step; without, it writes
  // nothing. A database too large for `control` is refused before that.
  // A record the index has no memory for ends the load (the index is then
  // memory_short).
  virtual LoadResult Load(bool add, const LoadControl& control) = 0;

  // Appends the record for the file `name` and marks the index; `identity`
  // (not 0) marks the record as this file's for the rest of the run. The
  // append may wait until Flush; Added tells when it is stored. Fails with
  // the error number when it cannot: then nothing is stored or marked.
  // The first append that fails ends adding for the run, told once as
  // AddFailed; every later one fails at once, untold. (A database that
  // cannot take one record, short of room or failing, is not asked for
  // thousands more, and stays as it was before that append.)
  // `sha256`, when given, is the file's SHA-256, told with its Added event.
  // `file_size`, when given, is the file's whole size, told with it too;
  // without it (a record merged from another database) the record's 32
  // bits stand for it (SizeOfRecord).
  Status Append(const std::string& name, const ChecksumRecord& record, uint64_t identity,
                const Sha256Digest* sha256 = nullptr, std::optional<uint64_t> file_size = std::nullopt) {
    if (adding_stopped_ != 0) return Status::Failure(adding_stopped_);
    if (broken_off_) return Status::Failure(kBrokenOffError);
    Status queued = Queue(name, record, file_size.value_or(SizeOfRecord(record)), identity, sha256);
    // A wait for the lock that the user broke off is no failure of the
    // database: the run ends, with nothing of this file written.
    if (!queued.ok() && !broken_off_) StopAdding(name, queued.code());
    return queued;
  }
  bool adding_stopped() const { return adding_stopped_ != 0; }
  // Stores the appends that wait, each told as Added. Those that cannot be
  // stored are taken back (out of the database and the index); the first of
  // them ends adding, as a failed Append does. An append that another run
  // stored first is told as AddedElsewhere.
  virtual void Flush() = 0;
  // Lets other runs append once this one has held the lock for `hold`
  // seconds (at once with 0), after storing the appends that wait.
  virtual void ReleaseLock(double now, double hold = kLockHoldSeconds) = 0;

  // The name line of record n (from 1); appends that wait are stored first.
  virtual NameLineResult ReadLine(int64_t n) = 0;
  // The SHA-256 of record n (from 1), whose key is `record`; nothing when
  // the record has none (or it cannot be read). Appends that wait are
  // stored first.
  virtual std::optional<Sha256Digest> ReadHash(int64_t n, const ChecksumRecord& record) = 0;
  // Gives record n (from 1), whose key is `record` and which has no
  // SHA-256 yet, the hash `sha256` of its original, read whole by this run.
  // Only a run that adds does so; a record that has a hash keeps it.
  virtual Status StoreHash(int64_t n, const ChecksumRecord& record, const Sha256Digest& sha256) = 0;

  // Called by the walk, on its thread, before it decides the files of
  // `keys` (files read whole, and not yet decided): a database that keeps
  // only a partial index (ChecksumIndex::partial) puts every record of each
  // key it has not fetched before into the index, all of them at once. The
  // others hold every record from the load already.
  virtual void FetchKeys(std::span<const ChecksumRecord> /*keys*/) {}

  // True when the record at `position` (0-based) was appended in this run
  // for the file `identity` (FileChecksummer::Identity).
  virtual bool IsAppendedFile(int32_t position, uint64_t identity) const = 0;

  // Hands every record with its original's name to `take`, in the
  // database's order, without loading anything into the index. A name is
  // only ever one stored with the record's own sums; a record without one
  // gets kStandInName. Fails, with the reason in its text, before anything
  // is handed out, when the database cannot be read or its names cannot be
  // trusted, or when a break ends its wait for another run's lock
  // (broken_off).
  // `sha256` is the record's SHA-256, null when it has none.
  using RecordSink =
      std::function<void(const ChecksumRecord& record, std::string_view name, const Sha256Digest* sha256)>;
  virtual Status ForEachRecord(const RecordSink& take) = 0;

 protected:
  // Append without the event of its failure.
  virtual Status Queue(const std::string& name, const ChecksumRecord& record, uint64_t file_size,
                       uint64_t identity, const Sha256Digest* sha256) = 0;
  RunEvents& events() { return events_ != nullptr ? *events_ : nobody_; }
  // What a call whose wait was broken off fails with (EINTR's number).
  static constexpr int kBrokenOffError = 4;
  // Asked while waiting for the database: true, and broken_off from then
  // on, when the user asked to stop.
  bool BreakRequested() {
    if (!broken_off_ && break_requested_ && break_requested_()) broken_off_ = true;
    return broken_off_;
  }
  // Ends adding for the run, told as AddFailed of `name`, the first file
  // not added; once only.
  void StopAdding(const std::string& name, int error) {
    if (adding_stopped_ != 0) return;
    adding_stopped_ = error != 0 ? error : EIO;
    events().AddFailed(name, error);
  }
  // Ends adding for the run before any file's append, for a failure of the
  // database files themselves, told as it is.
  void StopAdding(const RunFailure& failure) {
    if (adding_stopped_ != 0) return;
    adding_stopped_ = failure.error != 0 ? failure.error : EIO;
    events().Failed(failure);
  }

 private:
  RunEvents* events_ = nullptr;
  int adding_stopped_ = 0;  // the error that ended adding
  std::function<bool()> break_requested_;
  bool broken_off_ = false;
  RunEvents nobody_;
};

}  // namespace kyt
