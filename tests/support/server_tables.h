// Test support: the tables of a server database as kyt made them before
// records kept their SHA-256 (no sha256 column, the key alone unique), with
// records in them as such a kyt stored them.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/sha256.h"
#include "platform/pg_client.h"
#include "support/pg_server.h"

namespace kyt::testing {

struct OldRecord {
  std::string name;
  ChecksumRecord record;
};

// `bytes` as a bytea literal that no character of it can break.
inline std::string ByteaLiteral(const std::string& bytes) {
  std::string hex;
  for (const unsigned char c : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return "decode('" + hex + "', 'hex')";
}

// Makes kyt_records, its sequence and its key blocks in `database` as the
// previous schema had them, holding a creation line as record 1 and then
// `records`, in order, each with its key block, added on `machine`.
inline void MakeTablesWithoutHashes(const ThrowawayServer& server, const std::string& database,
                                    const std::vector<OldRecord>& records,
                                    const std::string& machine = "old-machine") {
  const std::string statements[] = {
      "CREATE SEQUENCE kyt_records_number",
      "CREATE TABLE kyt_records (number bigint PRIMARY KEY, size integer NOT NULL, crc integer NOT NULL, "
      "head_sum integer NOT NULL, name bytea NOT NULL, machine text NOT NULL, "
      "added timestamp with time zone NOT NULL DEFAULT now(), UNIQUE (size, crc, head_sum))",
      "ALTER SEQUENCE kyt_records_number OWNED BY kyt_records.number",
      "CREATE TABLE kyt_records_keys (first_number bigint PRIMARY KEY, keys bytea NOT NULL)",
      "ALTER TABLE kyt_records_keys ALTER COLUMN keys SET STORAGE PLAIN",
  };
  for (const std::string& statement : statements) server.Query(database, statement);
  std::vector<OldRecord> all = {{"created by an earlier kyt", {0, 0, 0}}};
  all.insert(all.end(), records.begin(), records.end());
  for (const OldRecord& old : all) {
    server.Query(database,
                 "WITH r AS (INSERT INTO kyt_records (number, size, crc, head_sum, name, machine) VALUES "
                 "(nextval('kyt_records_number'), " + std::to_string(old.record.size) + ", " +
                     std::to_string(static_cast<int32_t>(old.record.crc)) + ", " +
                     std::to_string(old.record.head_sum) + ", " + ByteaLiteral(old.name) +
                     ", convert_from(" + ByteaLiteral(machine) +
                     ", 'UTF8')) RETURNING number, size, crc, head_sum) INSERT INTO kyt_records_keys "
                     "SELECT number, int8send(number) || int4send(size) || int4send(crc) || int4send(head_sum) "
                     "FROM r");
  }
}

// Stores a record in kyt_records as kyt does, the row with its hash (none:
// null) and its key block, through `connection` (in a transaction it may
// leave open). Returns the record's number, 0 when the server refused.
inline int64_t StoreRecordAsKyt(PgConnection& connection, const std::string& name, const ChecksumRecord& record,
                                const std::string& machine, const std::optional<Sha256Digest>& sha256) {
  const std::string_view hash =
      sha256 ? std::string_view(reinterpret_cast<const char*>(sha256->data()), sha256->size()) : std::string_view();
  PgResult row = connection.Exec(
      "WITH r AS (INSERT INTO kyt_records (number, size, crc, head_sum, name, machine, sha256) VALUES "
      "(nextval('kyt_records_number'), $1::integer, $2::integer, $3::integer, $4, $5, NULLIF($6, ''::bytea)) "
      "RETURNING number, size, crc, head_sum) INSERT INTO kyt_records_keys SELECT number, "
      "int8send(number) || int4send(size) || int4send(crc) || int4send(head_sum) FROM r RETURNING first_number",
      {PgText(std::to_string(record.size)), PgText(std::to_string(static_cast<int32_t>(record.crc))),
       PgText(std::to_string(record.head_sum)), PgBytes(name), PgText(machine), PgBytes(hash)});
  return row.ok() && row.rows() == 1 ? row.Int64(0, 0) : 0;
}

}  // namespace kyt::testing
