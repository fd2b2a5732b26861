#include "engine/server_database.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "engine/text_format.h"
#include "engine/server_names.h"
#include "engine/database.h"
#include "platform/clock.h"

namespace kyt {
namespace {

// The error number told for an append the server did not take (EIO).
constexpr int kServerError = 5;
// The SQLSTATE of a row that the uniqueness of the contents refused.
constexpr std::string_view kUniqueViolation = "23505";
// The code of a batch that failed for a deadlock or serialization failure
// (SQLSTATE class 40): worth another attempt. It never leaves this file.
constexpr int kRetryableError = 40;
constexpr int kBatchAttempts = 3;

using Column = std::pair<std::string_view, std::string_view>;
// The columns kyt makes, in order, as format_type names their types.
constexpr Column kColumns[] = {
    {"number", "bigint"},  {"size", "integer"}, {"crc", "integer"},
    {"head_sum", "integer"}, {"name", "bytea"},  {"machine", "text"},
    {"added", "timestamp with time zone"}, {"sha256", "bytea"},
};
// A table made before records kept their SHA-256 has all but the last.
constexpr std::span<const Column> kColumnsWithoutHash(kColumns, std::size(kColumns) - 1);
constexpr Column kKeyColumns[] = {{"first_number", "bigint"}, {"keys", "bytea"}};

// A key block holds each record's number, size, checksum and head sum, in
// network order, one after the other; 400 of them fill one page of the
// table, where they are stored as they are (no compression, no TOAST), so
// that the load reads the table's pages in order.
constexpr size_t kKeyBytes = 20;
constexpr size_t kKeysPerBlock = 400;

void PutBigEndian(uint64_t value, int bytes, std::string* out) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

void AppendKey(int64_t number, const ChecksumRecord& record, std::string* block) {
  PutBigEndian(static_cast<uint64_t>(number), 8, block);
  PutBigEndian(static_cast<uint32_t>(record.size), 4, block);
  PutBigEndian(record.crc, 4, block);
  PutBigEndian(static_cast<uint32_t>(record.head_sum), 4, block);
}

std::string TableName(ServerDatabase::Tables tables) {
  return tables == ServerDatabase::Tables::kImages ? "kyt_jpg_records" : "kyt_records";
}

std::string Number(int64_t n) { return std::to_string(n); }

// A record's number and key as the parameters $1 to $4 of a statement.
std::vector<PgParam> NumberAndKey(int64_t n, const ChecksumRecord& record) {
  return {PgText(Number(n)), PgText(std::to_string(record.size)),
          PgText(std::to_string(static_cast<int32_t>(record.crc))), PgText(std::to_string(record.head_sum))};
}

// A stored SHA-256: 32 bytes; anything else (a null) is no hash.
std::optional<Sha256Digest> DigestOf(std::string_view bytes) {
  if (bytes.size() != std::tuple_size_v<Sha256Digest>) return std::nullopt;
  Sha256Digest digest;
  std::memcpy(digest.data(), bytes.data(), digest.size());
  return digest;
}

std::string_view BytesOf(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// A deadlock or serialization failure: the batch may simply be sent again.
bool MayRetry(const PgResult& result) { return result.state() == "40P01" || result.state() == "40001"; }

}  // namespace

ServerDatabase::ServerDatabase(std::string uri, Tables tables, std::string machine, ChecksumIndex& index)
    : uri_(std::move(uri)),
      table_(TableName(tables)),
      sequence_(table_ + "_number"),
      keys_table_(table_ + "_keys"),
      machine_(std::move(machine)),
      index_(index) {}

std::string ServerDatabase::Scrubbed(std::string text) const { return WithoutPasswordsOf(uri_, std::move(text)); }

Status ServerDatabase::Open() {
  if (Status connected = connection_.Connect(uri_, kConnectTimeoutSeconds); !connected.ok()) {
    return Status::Told(std::string(kBullet) + "ERROR: Can not connect to the database server " +
                        WithoutPassword(uri_) + ": " + Scrubbed(connected.text()));
  }
  // A statement the server cannot finish in time fails instead of holding
  // the run (unless the URI's options chose a limit), and a server that
  // stops answering altogether is given up a little after that limit.
  PgResult limit = connection_.Exec(
      "SELECT extract(epoch FROM (CASE current_setting('statement_timeout') WHEN '0' THEN "
      "set_config('statement_timeout', $1, false) ELSE current_setting('statement_timeout') END)::interval)::float8",
      {PgText(std::to_string(kStatementSeconds) + "s")});
  double limit_seconds = kStatementSeconds;
  if (limit.ok() && limit.rows() == 1) {
    const uint64_t bits = static_cast<uint64_t>(limit.Int64(0, 0));
    std::memcpy(&limit_seconds, &bits, sizeof limit_seconds);
  }
  connection_.SetReplyDeadline(limit_seconds + kReplyMarginSeconds);
  std::string reason;
  table_state_ = CheckTable(&reason);
  if (table_state_ == TableState::kForeign) {
    return Status::Told(std::string(kBullet) + "ERROR: Table " + table_ +
                        " on the database server was not made by kyt: " + reason);
  }
  return Status();
}

ServerDatabase::TableState ServerDatabase::CheckTable(std::string* reason) {
  auto expected = [](std::span<const Column> kinds) {
    std::vector<std::string> texts;
    for (const Column& column : kinds) texts.push_back(std::string(column.first) + " " + std::string(column.second));
    return texts;
  };
  auto joined = [](const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& piece : texts) text += (text.empty() ? "" : ", ") + piece;
    return text;
  };
  // One round trip: the columns of both tables (1, 2) and whether the
  // sequence is there (3).
  PgResult found = connection_.Exec(
      "SELECT t.k, a.attnum::integer, a.attname::text, format_type(a.atttypid, a.atttypmod) "
      "FROM (VALUES (1, $1::text), (2, $2::text)) AS t(k, name) JOIN pg_attribute a "
      "ON a.attrelid = to_regclass(t.name) AND a.attnum > 0 AND NOT a.attisdropped "
      "UNION ALL SELECT 3, 0, '', '' WHERE to_regclass($3) IS NOT NULL ORDER BY 1, 2",
      {PgText(table_), PgText(keys_table_), PgText(sequence_)});
  if (!found.ok()) {
    *reason = Scrubbed(found.error());
    return TableState::kUnknown;
  }
  std::vector<std::string> records, keys;
  bool sequence = false;
  for (int row = 0; row < found.rows(); ++row) {
    const std::string column = std::string(found.Bytes(row, 2)) + " " + std::string(found.Bytes(row, 3));
    switch (found.Int32(row, 0)) {
      case 1:
        records.push_back(column);
        break;
      case 2:
        keys.push_back(column);
        break;
      default:
        sequence = true;
        break;
    }
  }
  if (records.empty()) return TableState::kMissing;
  const bool without_hashes = records == expected(kColumnsWithoutHash);
  if (records != expected(kColumns) && !without_hashes) {
    *reason = "its columns are " + joined(records);
    return TableState::kForeign;
  }
  if (keys != expected(kKeyColumns)) {
    *reason = keys.empty() ? "table " + keys_table_ + " is missing" : keys_table_ + "'s columns are " + joined(keys);
    return TableState::kForeign;
  }
  if (!sequence) {
    *reason = "its sequence " + sequence_ + " is missing";
    return TableState::kForeign;
  }
  return without_hashes ? TableState::kWithoutHashes : TableState::kSound;
}

Status ServerDatabase::WriteKeyBlocks(const std::string& keys) {
  PgCopyWriter rows;
  for (size_t at = 0; at < keys.size(); at += kKeyBytes * kKeysPerBlock) {
    const std::string_view block = std::string_view(keys).substr(at, kKeyBytes * kKeysPerBlock);
    rows.BeginRow(2);
    rows.Int64(PgInt64(block.substr(0, 8)));
    rows.Bytes(block);
  }
  return connection_.CopyIn("COPY " + keys_table_ + " (first_number, keys) FROM STDIN (FORMAT binary)",
                            rows.Finish());
}

StatusOr<bool> ServerDatabase::ChangeTableOnce(TableState from, const std::function<Status()>& change) {
  auto failed = [&](const Status& status) {
    connection_.Exec("ROLLBACK");
    return Status::Told(Scrubbed(status.text()));
  };
  if (Status begun = ExecStatement("BEGIN"); !begun.ok()) return failed(begun);
  PgResult lock = connection_.Exec("SELECT pg_advisory_xact_lock(hashtext($1))", {PgText(table_)});
  if (!lock.ok()) return failed(Status::Told(lock.error()));
  std::string ignored;
  if (CheckTable(&ignored) != from) {
    connection_.Exec("COMMIT");
    return false;
  }
  if (Status changed = change(); !changed.ok()) return failed(changed);
  if (Status committed = ExecStatement("COMMIT"); !committed.ok()) return failed(committed);
  return true;
}

Status ServerDatabase::ExecStatement(const std::string& statement) {
  PgResult result = connection_.Exec(statement);
  return result.ok() ? Status() : Status::Told(result.error());
}

Status ServerDatabase::CreateTable() {
  StatusOr<bool> created = ChangeTableOnce(TableState::kMissing, [&]() -> Status {
    // The names are kyt's own: nothing from outside goes into this text.
    const std::string statements[] = {
        "CREATE SEQUENCE " + sequence_,
        "CREATE TABLE " + table_ +
            " (number bigint PRIMARY KEY, size integer NOT NULL, crc integer NOT NULL, "
            "head_sum integer NOT NULL, name bytea NOT NULL, machine text NOT NULL, "
            "added timestamp with time zone NOT NULL DEFAULT now(), sha256 bytea, CONSTRAINT " + ContentKeyName() +
            " UNIQUE NULLS NOT DISTINCT (size, crc, head_sum, sha256))",
        "ALTER SEQUENCE " + sequence_ + " OWNED BY " + table_ + ".number",
        "CREATE TABLE " + keys_table_ + " (first_number bigint PRIMARY KEY, keys bytea NOT NULL)",
        "ALTER TABLE " + keys_table_ + " ALTER COLUMN keys SET STORAGE PLAIN",
    };
    for (const std::string& statement : statements) {
      if (Status done = ExecStatement(statement); !done.ok()) return done;
    }
    PgResult first = connection_.Exec("INSERT INTO " + table_ +
                                          " (number, size, crc, head_sum, name, machine) "
                                          "VALUES (nextval('" + sequence_ + "'), 0, 0, 0, $1, $2) RETURNING number",
                                      {PgBytes(CreationLine(LongDateText(LocalNow()))), PgText(machine_)});
    if (!first.ok()) return Status::Told(first.error());
    std::string block;
    AppendKey(first.Int64(0, 0), ChecksumRecord{0, 0, 0}, &block);
    return WriteKeyBlocks(block);
  });
  if (!created.ok()) return created.status();
  if (*created) {
    events().DatabaseMessage(DatabaseMessageKind::kMessage,
         std::string(kBullet) + "Database does not exists: Creating an empty database for adding new files!");
  }
  return Status();
}

std::string ServerDatabase::ContentKeyName() const { return table_ + "_content_key"; }

Status ServerDatabase::UpgradeTable() {
  StatusOr<bool> upgraded = ChangeTableOnce(TableState::kWithoutHashes, [&]() -> Status {
    // The uniqueness of the key alone, by whatever name it has; the server
    // quotes the names it hands back.
    PgResult old_keys = connection_.Exec(
        "SELECT quote_ident(c.conname) FROM pg_constraint c WHERE c.conrelid = to_regclass($1) AND c.contype = 'u' "
        "AND (SELECT array_agg(a.attname::text ORDER BY a.attname) FROM pg_attribute a WHERE a.attrelid = "
        "c.conrelid AND a.attnum = ANY (c.conkey)) = ARRAY['crc', 'head_sum', 'size']",
        {PgText(table_)});
    if (!old_keys.ok()) return Status::Told(old_keys.error());
    std::vector<std::string> statements = {"ALTER TABLE " + table_ + " ADD COLUMN sha256 bytea"};
    for (int row = 0; row < old_keys.rows(); ++row)
      statements.push_back("ALTER TABLE " + table_ + " DROP CONSTRAINT " + std::string(old_keys.Bytes(row, 0)));
    statements.push_back("ALTER TABLE " + table_ + " ADD CONSTRAINT " + ContentKeyName() +
                         " UNIQUE NULLS NOT DISTINCT (size, crc, head_sum, sha256)");
    for (const std::string& statement : statements) {
      if (Status done = ExecStatement(statement); !done.ok()) return done;
    }
    return Status();
  });
  if (!upgraded.ok()) return upgraded.status();
  if (*upgraded) {
    events().DatabaseMessage(DatabaseMessageKind::kMessage,
                             std::string(kBullet) + "Database upgraded: table " + table_ +
                                 " keeps the SHA-256 of each record from now on");
  }
  return Status();
}

LoadResult ServerDatabase::Load(bool add, const LoadControl& control) {
  index_.Reset();
  may_write_ = add;
  std::string reason;
  TableState state = table_state_;
  if (state == TableState::kMissing && add) {
    if (Status made = CreateTable(); made.ok()) {
      state = CheckTable(&reason);
    } else {
      reason = made.text();
    }
  } else if (state == TableState::kWithoutHashes && add) {
    // A table that cannot be upgraded is still weeded against; nothing
    // can be added to it.
    if (Status upgraded = UpgradeTable(); upgraded.ok()) {
      state = CheckTable(&reason);
    } else {
      events().DatabaseMessage(DatabaseMessageKind::kConsoleLine,
                               "WARNING (SERVER): can not upgrade table " + table_ + ": " + upgraded.text());
    }
  } else if (state == TableState::kUnknown) {
    state = CheckTable(&reason);  // once more, for the reason
  }
  table_state_ = state;
  events().DatabaseMessage(DatabaseMessageKind::kStatus, std::string(kBullet) + "Reading database & creating the hash tables");
  LoadResult result;
  if (state == TableState::kSound || state == TableState::kWithoutHashes) {
    // As many records as the key table's pages hold at most.
    PgResult estimate = connection_.Exec("SELECT pg_relation_size(to_regclass($1)) / 8192 * $2",
                                         {PgText(keys_table_), PgText(Number(kKeysPerBlock))});
    const int64_t most_records = estimate.ok() && estimate.rows() == 1 ? estimate.Int64(0, 0) : 0;
    if (most_records >= lazy_from_records_) {
      table_ready_ = CountKeys(&result.records, &reason);
      records_ = result.records;
      lazy_ = table_ready_;
      index_.SetPartial(lazy_);
      load_control_ = control;
    } else {
      // Room for them all: the exact table then grows no more while it loads.
      if (most_records > 0) index_.Reserve(static_cast<size_t>(std::min(most_records, control.max_records)));
      table_ready_ = CopyEveryKey(control, &result, &reason);
    }
  }
  events().DatabaseMessage(DatabaseMessageKind::kClearLine, "");
  // A load broken off or refused ends the run: its part is not ordered.
  if (result.outcome != LoadResult::Outcome::kLoaded) return result;
  index_.FinishLoad();
  result.missing = state == TableState::kMissing && !table_ready_;
  if (!table_ready_) {
    if (state == TableState::kMissing && reason.empty()) reason = "table " + table_ + " does not exist";
    events().DatabaseMessage(DatabaseMessageKind::kConsoleLine, "WARNING (SERVER): " + reason);
    events().DatabaseMessage(DatabaseMessageKind::kMessage, std::string(kBullet) + "DATABASE FOPEN ERROR!");
  }
  return result;
}

// The whole load: every key block, by COPY in binary, into the index.
bool ServerDatabase::CopyEveryKey(const LoadControl& control, LoadResult* result, std::string* reason) {
  int64_t& count = result->records;
  bool readable = true;
  int64_t next_poll = 0;
  // Once the load is over (too many keys, a break, no memory), the rest
  // of the COPY is only read to its end.
  auto loading = [&] {
    if (result->outcome != LoadResult::Outcome::kLoaded || index_.memory_short()) return false;
    if (count >= next_poll) {
      next_poll = count + 16384;
      if (control.break_requested && control.break_requested()) result->outcome = LoadResult::Outcome::kBroken;
    }
    return result->outcome == LoadResult::Outcome::kLoaded;
  };
  PgCopyReader reader([&](const std::vector<std::string_view>& fields) {
    if (fields.size() != 1 || fields[0].size() % kKeyBytes != 0) {
      readable = false;
      return;
    }
    for (std::string_view keys = fields[0]; !keys.empty() && loading(); keys.remove_prefix(kKeyBytes)) {
      const int64_t number = PgInt64(keys.substr(0, 8));
      if (number < 1 || number > INT32_MAX) continue;
      if (count == control.max_records) {
        result->outcome = LoadResult::Outcome::kTooLarge;
        break;
      }
      index_.IndexRecord({PgInt32(keys.substr(8, 4)), static_cast<uint32_t>(PgInt32(keys.substr(12, 4))),
                          PgInt32(keys.substr(16, 4))},
                         static_cast<int32_t>(number - 1));
      ++count;
    }
  });
  const Status copied = connection_.CopyOut(
      "COPY " + keys_table_ + " (keys) TO STDOUT (FORMAT binary)",
      [&](std::string_view piece) { readable = reader.Take(piece) && readable; });
  if (!copied.ok() || !readable) *reason = copied.ok() ? "unreadable COPY data" : Scrubbed(copied.text());
  return copied.ok() && readable;
}

// The records the key blocks hold, without reading them out: the server
// sums the lengths of the blocks.
bool ServerDatabase::CountKeys(int64_t* records, std::string* reason) {
  PgResult counted = connection_.Exec("SELECT (coalesce(sum(length(keys)), 0) / $1)::bigint FROM " + keys_table_,
                                      {PgText(Number(kKeyBytes))});
  if (!counted.ok() || counted.rows() != 1) {
    *reason = Scrubbed(counted.error());
    return false;
  }
  *records = counted.Int64(0, 0);
  return true;
}

void ServerDatabase::FetchKeys(std::span<const ChecksumRecord> keys) {
  if (!lazy_) return;
  std::vector<ChecksumRecord> wanted;
  for (const ChecksumRecord& key : keys) {
    if (fetched_keys_.insert(key).second) wanted.push_back(key);
  }
  if (wanted.empty()) return;
  // A run that asks for a good share of the keys loads them all at once;
  // never more than the index can hold.
  if (static_cast<int64_t>(fetched_keys_.size()) * kFullLoadShare > records_ &&
      records_ <= load_control_.max_records) {
    LoadEveryKeyNow();
    return;
  }
  // Each key is looked up in the index of the contents' uniqueness, whose
  // columns begin with size, checksum and head sum.
  std::string sizes = "{", crcs = "{", heads = "{";
  for (const ChecksumRecord& key : wanted) {
    const char* comma = sizes.size() > 1 ? "," : "";
    sizes += comma + std::to_string(key.size);
    crcs += comma + std::to_string(static_cast<int32_t>(key.crc));
    heads += comma + std::to_string(key.head_sum);
  }
  PgResult found = connection_.Exec(
      "SELECT r.number, r.size, r.crc, r.head_sum FROM unnest($1::integer[], $2::integer[], $3::integer[]) "
      "AS k(size, crc, head_sum) JOIN " + table_ +
          " r ON r.size = k.size AND r.crc = k.crc AND r.head_sum = k.head_sum ORDER BY r.number",
      {PgText(sizes + "}"), PgText(crcs + "}"), PgText(heads + "}")});
  if (!found.ok()) {
    FetchFailed(found.error());
    return;
  }
  // In the order of the numbers: the earliest record of a key is the one
  // a lookup finds, the later ones stand beside it.
  for (int row = 0; row < found.rows(); ++row) {
    const int64_t number = found.Int64(row, 0);
    if (number < 1 || number > INT32_MAX) continue;
    index_.IndexRecord({found.Int32(row, 1), static_cast<uint32_t>(found.Int32(row, 2)), found.Int32(row, 3)},
                       static_cast<int32_t>(number - 1));
  }
  keys_fetched_ += static_cast<int64_t>(wanted.size());
  rows_fetched_ += found.rows();
}

// From a lazy run to a whole one: the appends that wait are stored, and
// every key, theirs among them, is read into the index afresh. Readers
// still read every file whole (the index stays partial), and nothing is
// fetched any more.
void ServerDatabase::LoadEveryKeyNow() {
  Flush();
  lazy_ = false;
  index_.Reset();
  LoadResult result;
  std::string reason;
  LoadControl control = load_control_;
  control.break_requested = nullptr;  // a file waits for its decision: the load is not broken off
  const bool read = CopyEveryKey(control, &result, &reason);
  index_.FinishLoad();
  if (!read || result.outcome != LoadResult::Outcome::kLoaded || index_.memory_short())
    FetchFailed(read ? "the index has no room for every record" : reason);
}

// The records of files still to decide could not be had: the run fails,
// and adds nothing more (a file not found known would pass as new).
void ServerDatabase::FetchFailed(const std::string& error) {
  events().DatabaseMessage(DatabaseMessageKind::kMessage,
                           std::string(kBullet) + "ERROR: Database server: " + Scrubbed(error));
  const RunFailure failure(RunFailure::Kind::kDatabaseRead, WithoutPassword(uri_), kServerError);
  if (adding_stopped()) {
    events().Failed(failure);
  } else {
    StopAdding(failure);
  }
}

Status ServerDatabase::ReserveNumbers() {
  PgResult numbers = connection_.Exec("SELECT nextval('" + sequence_ + "') FROM generate_series(1, $1)",
                                      {PgText(Number(reserve_next_))});
  if (!numbers.ok() || numbers.rows() == 0) {
    events().DatabaseMessage(DatabaseMessageKind::kMessage,
         std::string(kBullet) + "ERROR: Database server: " + Scrubbed(numbers.error()));
    return Status::Failure(kServerError);
  }
  // Numbers a run reserves and does not use are gaps: a run reserves
  // twice as many as last time, so that it leaves fewer unused than it used.
  reserve_next_ = std::min(reserve_next_ * 2, kReservedNumbers);
  reserved_.clear();
  for (int row = numbers.rows() - 1; row >= 0; --row) reserved_.push_back(numbers.Int64(row, 0));
  std::sort(reserved_.rbegin(), reserved_.rend());  // the smallest last, taken first
  return Status();
}

Status ServerDatabase::Queue(const std::string& name, const ChecksumRecord& record, uint64_t file_size,
                             uint64_t identity, const Sha256Digest* sha256) {
  // Without its table (a load that failed), or without the column for the
  // hashes (a table not upgraded), nothing can be stored.
  if (!table_ready_ || table_state_ != TableState::kSound || !connection_.IsOpen())
    return Status::Failure(kServerError);
  if (reserved_.empty()) {
    if (Status reserved = ReserveNumbers(); !reserved.ok()) return reserved;
  }
  const int64_t number = reserved_.back();
  if (number > INT32_MAX) return Status::Failure(kServerError);
  reserved_.pop_back();
  if (pending_.empty()) pending_since_ = MonotonicSeconds();
  pending_.push_back({number, record, file_size, name, sha256 != nullptr ? std::optional(*sha256) : std::nullopt});
  const auto position = static_cast<int32_t>(number - 1);
  index_.IndexRecord(record, position);
  appended_.Note(position, identity);
  if (pending_.size() >= kBatchRecords) Flush();
  return Status();
}

// The pending appends whose contents another run stored first (rows of our
// number, its number, its name and machine) as duplicates of that run's records.
void ServerDatabase::NoteLosers(const PgResult& losers, BatchResult* result) const {
  std::unordered_map<int64_t, const Pending*> by_number;
  for (const Pending& pending : pending_) by_number[pending.number] = &pending;
  for (int row = 0; row < losers.rows(); ++row) {
    auto it = by_number.find(losers.Int64(row, 0));
    if (it == by_number.end()) continue;
    const Pending& pending = *it->second;
    Verdict verdict;
    verdict.kind = Verdict::Kind::kDuplicate;
    verdict.record = pending.record;
    verdict.stat.size = static_cast<int64_t>(pending.size);
    verdict.sha256 = pending.sha256;
    verdict.number = static_cast<int32_t>(losers.Int64(row, 1));
    OriginalLine& original = verdict.original;
    original.state = OriginalLine::State::kFound;
    original.name = std::string(losers.Bytes(row, 2));
    original.details = ParseNameLine(FormatNameLine(original.name, pending.record), 2).details;
    const std::string machine(losers.Bytes(row, 3));
    if (machine != machine_) original.machine = machine;
    result->lost[pending.number] = AddedByAnotherRun(pending.name, std::move(verdict), file_rules_, fc_rules_);
  }
}

// One transaction: the batch goes into a temporary table by COPY, from
// there into the table, each content that is not there yet; the contents
// another run stored first come back with that run's record.
StatusOr<ServerDatabase::BatchResult> ServerDatabase::SendBatch() {
  if (!pending_table_made_) {
    PgResult made = connection_.Exec(
        "CREATE TEMPORARY TABLE IF NOT EXISTS kyt_pending (number bigint, size integer, crc integer, "
        "head_sum integer, name bytea, sha256 bytea) ON COMMIT DELETE ROWS");
    if (!made.ok()) return Status::Told(Scrubbed(made.error()));
    pending_table_made_ = true;
  }
  PgCopyWriter rows;
  for (const Pending& pending : pending_) {
    rows.BeginRow(6);
    rows.Int64(pending.number);
    rows.Int32(pending.record.size);
    rows.Int32(static_cast<int32_t>(pending.record.crc));
    rows.Int32(pending.record.head_sum);
    rows.Bytes(pending.name);
    if (pending.sha256) {
      rows.Bytes(BytesOf(*pending.sha256));
    } else {
      rows.Null();
    }
  }
  const std::string data = rows.Finish();
  Status failure;
  for (int attempt = 1; attempt <= kBatchAttempts; ++attempt) {
    StatusOr<BatchResult> stored = StoreBatch(data);
    if (stored.ok()) return stored;
    failure = stored.status();
    if (failure.code() != kRetryableError || !connection_.IsOpen()) break;
  }
  return Status::Told(Scrubbed(failure.text()));
}

// The keys of the records a batch stored (rows of number, size,
// checksum, head sum), in the order of their numbers.
static std::string KeyBlockOf(const PgResult& stored) {
  std::vector<std::pair<int64_t, ChecksumRecord>> keys;
  for (int row = 0; row < stored.rows(); ++row)
    keys.push_back({stored.Int64(row, 0),
                    {stored.Int32(row, 1), static_cast<uint32_t>(stored.Int32(row, 2)), stored.Int32(row, 3)}});
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string block;
  for (const auto& [number, record] : keys) AppendKey(number, record, &block);
  return block;
}

StatusOr<ServerDatabase::BatchResult> ServerDatabase::StoreBatch(const std::string& rows) {
  auto failed = [&](const PgResult& result) {
    connection_.Exec("ROLLBACK");
    return Status::Failure(MayRetry(result) ? kRetryableError : kServerError, result.error());
  };
  PgResult begin = connection_.Exec("BEGIN");
  if (!begin.ok()) return failed(begin);
  if (Status copied = connection_.CopyIn("COPY kyt_pending FROM STDIN (FORMAT binary)", rows); !copied.ok()) {
    connection_.Exec("ROLLBACK");
    return copied;
  }
  // In one order of contents, so that two runs inserting the same contents
  // wait for each other instead of deadlocking. A content is its key and
  // its hash, no hash being equal to no hash: records of one key and other
  // hashes are all stored.
  PgResult stored = connection_.Exec(
      "INSERT INTO " + table_ +
          " (number, size, crc, head_sum, name, machine, sha256) SELECT number, size, crc, head_sum, name, $1, "
          "sha256 FROM kyt_pending ORDER BY size, crc, head_sum, sha256 "
          "ON CONFLICT (size, crc, head_sum, sha256) DO NOTHING RETURNING number, size, crc, head_sum",
      {PgText(machine_)});
  if (!stored.ok()) return failed(stored);
  if (stored.rows() > 0) {
    if (Status written = WriteKeyBlocks(KeyBlockOf(stored)); !written.ok()) {
      connection_.Exec("ROLLBACK");
      return written;
    }
  }
  PgResult losers;
  if (static_cast<size_t>(stored.rows()) < pending_.size()) {
    // The pending numbers not stored lost their contents to other runs:
    // each looked up by its key and hash (one index probe each).
    std::set<int64_t> kept;
    for (int row = 0; row < stored.rows(); ++row) kept.insert(stored.Int64(row, 0));
    std::string lost_numbers;
    for (const Pending& pending : pending_) {
      if (kept.count(pending.number) != 0) continue;
      lost_numbers += lost_numbers.empty() ? '{' : ',';
      lost_numbers += Number(pending.number);
    }
    losers = connection_.Exec("SELECT p.number, r.number, r.name, r.machine FROM kyt_pending p, LATERAL (SELECT "
                              "number, name, machine FROM " + table_ +
                                  " WHERE size = p.size AND crc = p.crc AND head_sum = p.head_sum AND "
                                  "sha256 IS NOT DISTINCT FROM p.sha256) r "
                                  "WHERE p.number = ANY($1::bigint[])",
                              {PgText(lost_numbers + "}")});
    if (!losers.ok()) return failed(losers);
  }
  PgResult commit = connection_.Exec("COMMIT");
  if (!commit.ok()) return failed(commit);
  BatchResult result;
  for (int row = 0; row < stored.rows(); ++row) result.stored.insert(stored.Int64(row, 0));
  NoteLosers(losers, &result);
  return result;
}

void ServerDatabase::Flush() {
  if (pending_.empty()) return;
  StatusOr<BatchResult> result = SendBatch();
  if (result.ok()) {
    for (const auto& [number, verdict] : result->lost)
      index_.Renumber(verdict.record, static_cast<int32_t>(number - 1), verdict.number - 1);
    TellBatch(*result);
  } else {
    // The whole batch is taken back: no longer known, and adding ends.
    const auto first = static_cast<int32_t>(pending_.front().number - 1);
    index_.ForgetFrom(first);
    appended_.ForgetFrom(first);
    events().DatabaseMessage(DatabaseMessageKind::kMessage,
                             std::string(kBullet) + "ERROR: Database server: " + result.status().text());
    StopAdding(pending_.front().name, kServerError);
  }
  pending_.clear();
}

void ServerDatabase::TellBatch(const BatchResult& result) {
  for (const Pending& pending : pending_) {
    if (result.stored.count(pending.number) != 0) {
      events().Added(pending.name, pending.record, pending.size, pending.sha256 ? &*pending.sha256 : nullptr);
    } else if (auto lost = result.lost.find(pending.number); lost != result.lost.end()) {
      events().AddedElsewhere(pending.name, lost->second);
    } else {
      // Neither stored nor found stored by another run: not in the database.
      StopAdding(pending.name, kServerError);
    }
  }
}

void ServerDatabase::ReleaseLock(double now, double hold) {
  if (pending_.empty() || (hold > 0 && now - pending_since_ < kBatchSeconds)) return;
  Flush();
}

Status ServerDatabase::ForEachRecord(const RecordSink& take) {
  if (table_state_ != TableState::kSound && table_state_ != TableState::kWithoutHashes)
    return Status::Told("table " + table_ + " does not exist");
  // A table not upgraded has no hashes to hand.
  const bool hashes = table_state_ == TableState::kSound;
  bool readable = true;
  PgCopyReader reader([&](const std::vector<std::string_view>& fields) {
    if (fields.size() != (hashes ? 5u : 4u)) {
      readable = false;
      return;
    }
    const std::optional<Sha256Digest> sha256 = hashes ? DigestOf(fields[4]) : std::nullopt;
    take({PgInt32(fields[0]), static_cast<uint32_t>(PgInt32(fields[1])), PgInt32(fields[2])}, fields[3],
         sha256 ? &*sha256 : nullptr);
  });
  const Status copied = connection_.CopyOut(
      "COPY (SELECT size, crc, head_sum, name" + std::string(hashes ? ", sha256" : "") + " FROM " + table_ +
          " ORDER BY number) TO STDOUT (FORMAT binary)",
      [&](std::string_view piece) { readable = reader.Take(piece) && readable; });
  if (!copied.ok()) return Status::Told(Scrubbed(copied.text()));
  if (!readable) return Status::Told("unreadable COPY data");
  return Status();
}

std::optional<Sha256Digest> ServerDatabase::ReadHash(int64_t n, const ChecksumRecord& record) {
  // An append that waits has its hash at hand.
  if (!pending_.empty() && n >= pending_.front().number) {
    for (const Pending& pending : pending_) {
      if (pending.number == n) return pending.record == record ? pending.sha256 : std::nullopt;
    }
  }
  if (table_state_ != TableState::kSound || !connection_.IsOpen()) return std::nullopt;
  PgResult row = connection_.Exec("SELECT sha256 FROM " + table_ +
                                      " WHERE number = $1 AND size = $2 AND crc = $3 AND head_sum = $4",
                                  NumberAndKey(n, record));
  if (!row.ok() || row.rows() != 1) return std::nullopt;
  return DigestOf(row.Bytes(0, 0));
}

Status ServerDatabase::StoreHash(int64_t n, const ChecksumRecord& record, const Sha256Digest& sha256) {
  if (!may_write_) return Status::Failure(kServerError, "the run does not add");
  if (!pending_.empty() && n >= pending_.front().number) Flush();  // its row may wait to be sent
  if (table_state_ != TableState::kSound || !connection_.IsOpen())
    return Status::Failure(kServerError, "table " + table_ + " has no column for hashes");
  std::vector<PgParam> params = NumberAndKey(n, record);
  params.push_back(PgBytes(BytesOf(sha256)));
  PgResult updated = connection_.Exec("UPDATE " + table_ +
                                          " SET sha256 = $5 WHERE number = $1 AND size = $2 AND crc = $3 AND "
                                          "head_sum = $4 AND sha256 IS NULL",
                                      params);
  // Another record of the key holds this hash already (another run stored
  // the content with its hash meanwhile): this one simply keeps none.
  if (!updated.ok() && updated.state() != kUniqueViolation)
    return Status::Failure(kServerError, Scrubbed(updated.error()));
  return Status();
}

NameLineResult ServerDatabase::ReadLine(int64_t n) {
  if (!pending_.empty() && n >= pending_.front().number) Flush();  // it may be waiting to be sent
  NameLineResult line;
  PgResult row = connection_.Exec("SELECT size, crc, head_sum, name, machine FROM " + table_ + " WHERE number = $1",
                                  {PgText(Number(n))});
  if (!row.ok() || row.rows() != 1) {
    line.unavailable = true;
    line.lines_read = 0;
    return line;
  }
  const ChecksumRecord record{row.Int32(0, 0), static_cast<uint32_t>(row.Int32(0, 1)), row.Int32(0, 2)};
  const std::string name(row.Bytes(0, 3));
  line.text = n == 1 ? name : FormatNameLine(name, record);
  line.reached = true;
  line.lines_read = n;
  const std::string machine(row.Bytes(0, 4));
  if (machine != machine_) line.machine = machine;
  return line;
}

}  // namespace kyt
