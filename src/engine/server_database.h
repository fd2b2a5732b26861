// The checksum database on a PostgreSQL server, shared by any number of
// runs on any number of machines. One table holds a row per content: its
// number (record n), size, checksum and head sum (the key), the original's
// name as bytes, the machine that added it and when, and its SHA-256 (null
// for a record stored without one). Each content, its key and hash, is
// stored once, by whichever run added it first; records of one key and
// other hashes stand side by side. A table made before hashes were kept is
// read as records without hashes, and upgraded by the first run that adds.
//
// A run reads the keys once at the start (COPY in binary) into the index,
// so that a lookup never waits for the server; against a large table it
// looks up only the keys of the files it reads instead, a batch at a time
// before they are decided. Appends gather and go in
// batches, each one transaction, with numbers the run reserved beforehand.
// An append that loses the race for a content to another run is taken back
// and told as that run's duplicate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <span>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/run_events.h"
#include "engine/appended_files.h"
#include "engine/checksum_database.h"
#include "engine/index.h"
#include "engine/name_lines.h"
#include "platform/pg_client.h"

namespace kyt {

class ServerDatabase final : public ChecksumDatabase {
 public:
  // Appends wait until this many have gathered, or until the oldest has
  // waited this long, or until the walk ends or a name is read back.
  static constexpr size_t kBatchRecords = 2000;
  static constexpr double kBatchSeconds = 1.0;
  // Record numbers are reserved at most this many at a time.
  static constexpr int kReservedNumbers = 1024;
  static constexpr int kConnectTimeoutSeconds = 10;
  // The statement timeout a run sets when the URI sets none, and how much
  // longer a reply may take before the server counts as gone.
  static constexpr int kStatementSeconds = 300;
  static constexpr double kReplyMarginSeconds = 5;

  // The table of the weeding database, or of the JPG database.
  enum class Tables { kFiles, kImages };

  // `uri` is the connection URI (libpq's rules); `machine` the name this
  // machine's appends carry.
  ServerDatabase(std::string uri, Tables tables, std::string machine, ChecksumIndex& index);
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  // Connects and checks the table. Fails, with the message in its text
  // (the reason, with the URI shown without its password), when the server
  // cannot be reached or refuses, or when a table of that name was not
  // made by kyt.
  Status Open();

  // Loads the keys into the index. With `add` it first creates the table
  // when there is none (the empty file as record 1), or upgrades one made
  // before hashes were kept; without, a missing table loads nothing and an
  // old one is left as it is. Past control.max_records, at a break, or once the
  // index is short of memory, it indexes no further.
  LoadResult Load(bool add, const LoadControl& control) override;

  // The keys of the files a run reads are looked up in batches (FetchKeys)
  // instead of loaded whole, when the table may hold this many records or
  // more; kyt reads the number from KYT_SERVER_LAZY_RECORDS when it is set.
  static constexpr int64_t kLazyFromRecords = 1000000;
  // A lazy run that has asked for more than one key in this many records
  // loads every key after all: a key looked up in a batch costs about 10
  // microseconds, a record loaded about 0.14 (10 M records on this kind of
  // machine).
  static constexpr int64_t kFullLoadShare = 64;
  void LookUpKeysFrom(int64_t records) { lazy_from_records_ = records; }

  // Fetches the records of the keys not fetched before into the (partial)
  // index, in one query; a failure is told, fails the run and ends adding.
  void FetchKeys(std::span<const ChecksumRecord> keys) override;
  // The keys this run looked up, and the records it fetched for them.
  int64_t keys_fetched() const { return keys_fetched_; }
  int64_t rows_fetched() const { return rows_fetched_; }

  void Flush() override;
  // Sends the appends that wait once the oldest has waited kBatchSeconds
  // (at once with `hold` 0).
  void ReleaseLock(double now, double hold = kLockHoldSeconds) override;

  // The original of record n as a name line (its name and sums) with the
  // machine it lies on; appends that wait are sent first.
  NameLineResult ReadLine(int64_t n) override;
  // One query, or the hash of an append that waits.
  std::optional<Sha256Digest> ReadHash(int64_t n, const ChecksumRecord& record) override;
  // Only after a Load with `add`. A record whose hash another record of its
  // key holds already keeps none, and that is no failure.
  Status StoreHash(int64_t n, const ChecksumRecord& record, const Sha256Digest& sha256) override;
  bool IsAppendedFile(int32_t position, uint64_t identity) const override {
    return appended_.Holds(position, identity);
  }
  // In the order of the numbers. REQUIRES: Open.
  Status ForEachRecord(const RecordSink& take) override;

  // A content another run stored first is told as the duplicate that File
  // (`file`) or FC (`fc`) would show.
  void ShowLostRacesAs(bool file, bool fc) {
    file_rules_ = file;
    fc_rules_ = fc;
  }

  // The table's name (without schema: the connection's search_path finds it).
  const std::string& table() const { return table_; }

 private:
  struct Pending {
    int64_t number;
    ChecksumRecord record;
    uint64_t size;  // the file's whole size
    std::string name;
    std::optional<Sha256Digest> sha256;
  };
  // kWithoutHashes: made before records kept their SHA-256.
  enum class TableState { kMissing, kSound, kWithoutHashes, kForeign, kUnknown };

  TableState CheckTable(std::string* reason);
  Status Queue(const std::string& name, const ChecksumRecord& record, uint64_t file_size, uint64_t identity,
               const Sha256Digest* sha256) override;
  // Stores `keys` (kKeyBytes a record) as rows of the keys table.
  Status WriteKeyBlocks(const std::string& keys);
  // What a stored batch did with each pending append, by its number: stored,
  // or lost to another run that stored the content first (as that run's
  // duplicate).
  struct BatchResult {
    std::set<int64_t> stored;
    std::unordered_map<int64_t, Verdict> lost;
  };
  // One attempt at storing the batch `rows` (binary COPY data) in one
  // transaction; a failure is rolled back, and one worth another attempt
  // (a deadlock or serialization failure) has the code kRetryableError.
  StatusOr<BatchResult> StoreBatch(const std::string& rows);
  // Runs `change` in one transaction under a lock that the runs changing
  // the table at the same moment share, when the table is (still) in state
  // `from`: one of them changes it, the others find it changed. True when
  // this run changed it; a failure is rolled back.
  StatusOr<bool> ChangeTableOnce(TableState from, const std::function<Status()>& change);
  // One statement, its failure told with the server's text.
  Status ExecStatement(const std::string& statement);
  // Creates the tables with the empty file as record 1.
  Status CreateTable();
  // Adds the column for the hashes and moves the uniqueness from the key to
  // the key and hash (no hash equal to no hash): records of one key and
  // other contents may then stand side by side.
  Status UpgradeTable();
  // The name of the uniqueness of key and hash.
  std::string ContentKeyName() const;
  bool CopyEveryKey(const LoadControl& control, LoadResult* result, std::string* reason);
  bool CountKeys(int64_t* records, std::string* reason);
  void LoadEveryKeyNow();
  void FetchFailed(const std::string& error);
  Status ReserveNumbers();
  StatusOr<BatchResult> SendBatch();
  void NoteLosers(const PgResult& losers, BatchResult* result) const;
  // Tells each pending append as stored, lost or failed, in their order.
  void TellBatch(const BatchResult& result);
  // `text` without the password of the URI, whatever libpq quoted of it.
  std::string Scrubbed(std::string text) const;

  const std::string uri_;
  const std::string table_;
  const std::string sequence_;
  // The keys of the table in blocks, one row a batch, written with the
  // records they hold: the load reads a few large values instead of a row
  // for every record.
  const std::string keys_table_;
  const std::string machine_;
  ChecksumIndex& index_;
  PgConnection connection_;
  TableState table_state_ = TableState::kUnknown;  // as Open found it
  bool table_ready_ = false;
  bool may_write_ = false;  // the load was told to add
  bool pending_table_made_ = false;
  AppendedFiles appended_;
  bool file_rules_ = false;  // a lost race is shown as File shows it
  bool fc_rules_ = false;    // ... or as FC does
  std::vector<int64_t> reserved_;  // numbers reserved and not yet used, the next last
  int reserve_next_ = 1;
  std::vector<Pending> pending_;
  double pending_since_ = 0;
  // Looking keys up as files need them: the records the table holds, the
  // keys asked for so far, and the load's limits for a whole load later.
  int64_t lazy_from_records_ = kLazyFromRecords;
  bool lazy_ = false;
  int64_t records_ = 0;
  struct KeyHash {
    size_t operator()(const ChecksumRecord& key) const {
      return std::hash<uint64_t>()((uint64_t{key.crc} << 32) ^ static_cast<uint32_t>(key.size) ^
                                   (uint64_t{static_cast<uint32_t>(key.head_sum)} << 13));
    }
  };
  std::unordered_set<ChecksumRecord, KeyHash> fetched_keys_;
  LoadControl load_control_;
  int64_t keys_fetched_ = 0;
  int64_t rows_fetched_ = 0;
};

}  // namespace kyt
