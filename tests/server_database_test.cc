// The server database against a throwaway PostgreSQL cluster: the SHA-256
// column, its uniqueness with the key (no hash equal to no hash), races
// between runs settled by key and hash, hashes stored later, and tables
// made before hashes were kept.
#include "engine/server_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/content_lookup.h"
#include "engine/index.h"
#include "engine/sha256.h"
#include "engine/text_format.h"
#include "support/pg_server.h"
#include "support/recording_events.h"
#include "support/server_tables.h"

namespace kyt::testing {
namespace {

// One run on the server: its index, its database and what it told.
struct ServerRun {
  ServerRun(const std::string& uri, const std::string& machine)
      : database(uri, ServerDatabase::Tables::kFiles, machine, index) {
    database.ReportTo(&events);
  }
  // Connects, and loads (adding or not).
  void Start(bool add) {
    Open();
    Load(add);
  }
  void Open() { ASSERT_TRUE(database.Open().ok()); }
  void Load(bool add) { ASSERT_EQ(database.Load(add, LoadControl()).outcome, LoadResult::Outcome::kLoaded); }

  ChecksumIndex index;
  RecordingEvents events;
  ServerDatabase database;
};

struct Fixture {
  std::string name = SharedServer().NewDatabase();
  std::string uri = SharedServer().SocketUri(name);
  std::vector<std::vector<std::string>> Query(const std::string& sql) const { return SharedServer().Query(name, sql); }
  // The record stored under `original`'s name.
  int32_t NumberOf(const std::string& original) const {
    const auto rows = Query("SELECT number::text FROM kyt_records WHERE name = " + ByteaLiteral(original));
    return rows.size() == 1 ? std::stoi(rows[0][0]) : 0;
  }
  // The hash stored for record n in hexadecimal, "none" for a null.
  std::string StoredHash(int32_t n) const {
    const auto rows = Query("SELECT coalesce(encode(sha256, 'hex'), 'none') FROM kyt_records WHERE number = " +
                            std::to_string(n));
    return rows.size() == 1 ? rows[0][0] : "no record";
  }
  bool HasHashColumn() const {
    return Query("SELECT count(*)::text FROM pg_attribute WHERE attrelid = 'kyt_records'::regclass AND "
                 "attname = 'sha256' AND NOT attisdropped")[0][0] == "1";
  }
  // The unique constraints of the table by name.
  std::set<std::string> UniqueConstraints() const {
    std::set<std::string> names;
    for (const auto& row :
         Query("SELECT conname::text FROM pg_constraint WHERE conrelid = 'kyt_records'::regclass AND contype = 'u'"))
      names.insert(row[0]);
    return names;
  }
};

const ChecksumRecord kKey{4096, 0xC0FFEE01u, 77};
const ChecksumRecord kOtherKey{512, 0x0BADF00Du, -5};

// A hash named by a label; "" for none.
std::optional<Sha256Digest> HashOf(const std::string& label) {
  if (label.empty()) return std::nullopt;
  return Sha256Of(label);
}

const Sha256Digest* Pointer(const std::optional<Sha256Digest>& digest) { return digest ? &*digest : nullptr; }

std::string Hex(const std::string& label) { return label.empty() ? "none" : HexOfDigest(Sha256Of(label)); }

// Appends go into the column as they are; ReadHash and ForEachRecord give
// them back, from the server or from the appends that wait; a record
// without a hash, or asked for with another key, has none.
TEST(ServerDatabaseTest, HashesAreStoredAndReadBack) {
  Fixture server;
  ServerRun adder(server.uri, "here");
  adder.Start(true);
  const Sha256Digest hash = Sha256Of("content one");
  ASSERT_TRUE(adder.database.Append("/a/one.exe", kKey, 0, &hash).ok());
  ASSERT_TRUE(adder.database.Append("/a/two.exe", kOtherKey, 0, nullptr).ok());
  const int32_t one = adder.index.FindRecord(kKey);
  const int32_t two = adder.index.FindRecord(kOtherKey);
  // Waiting to be sent, and answered all the same.
  EXPECT_EQ(server.Query("SELECT count(*)::text FROM kyt_records")[0][0], "1");
  EXPECT_EQ(adder.database.ReadHash(one, kKey), hash);
  EXPECT_EQ(adder.database.ReadHash(two, kOtherKey), std::nullopt);
  EXPECT_EQ(adder.database.ReadHash(one, kOtherKey), std::nullopt);
  adder.database.Flush();
  EXPECT_EQ(adder.events.LinesStarting("added"),
            (std::vector<std::string>{"added /a/one.exe", "added /a/two.exe"}));
  EXPECT_EQ(server.StoredHash(one), HexOfDigest(hash));
  EXPECT_EQ(server.StoredHash(two), "none");
  EXPECT_EQ(server.StoredHash(1), "none");  // the creation line

  ServerRun reader(server.uri, "there");
  reader.Start(false);
  EXPECT_EQ(reader.database.ReadHash(one, kKey), hash);
  EXPECT_EQ(reader.database.ReadHash(two, kOtherKey), std::nullopt);
  EXPECT_EQ(reader.database.ReadHash(one, kOtherKey), std::nullopt);
  EXPECT_EQ(reader.database.ReadHash(99, kKey), std::nullopt);
  std::vector<std::string> handed;
  ASSERT_TRUE(reader.database
                  .ForEachRecord([&](const ChecksumRecord& record, std::string_view name, const Sha256Digest* sha256) {
                    handed.push_back(std::string(name).substr(0, 10) + " " + std::to_string(record.size) + " " +
                                     (sha256 != nullptr ? HexOfDigest(*sha256) : "none"));
                  })
                  .ok());
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[1], "/a/one.exe 4096 " + HexOfDigest(hash));
  EXPECT_EQ(handed[2], "/a/two.exe 512 none");
  EXPECT_NE(handed[0].find(" 0 none"), std::string::npos) << handed[0];
}

// Two runs that loaded the same database append records of one key: the
// content is the key and the hash, so other hashes are both stored, and of
// the same content the second is told as added by the first. The loser's
// index then holds the winner's number in place of its own, beside the
// other contents of the key that it loaded.
TEST(ServerDatabaseTest, LostRacesAreSettledByKeyAndHash) {
  struct Case {
    std::string name;
    std::string earlier;  // a record of the key both runs loaded, with this hash ("" none)
    bool has_earlier;
    std::string first;  // the hashes the two runs append ("" none)
    std::string second;
    bool second_lost;
  };
  const std::vector<Case> cases = {
      {"other hashes", "", false, "one", "two", false},
      {"the same hash", "", false, "one", "one", true},
      {"neither has a hash", "", false, "", "", true},
      {"a hash and none", "", false, "one", "", false},
      {"none and a hash", "", false, "", "one", false},
      {"the same hash beside an earlier content", "zero", true, "one", "one", true},
      {"other hashes beside an earlier content", "zero", true, "one", "two", false},
      {"the same hash beside an earlier record without one", "", true, "one", "one", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture server;
    int32_t earlier = 0;
    if (c.has_earlier) {
      ServerRun seed(server.uri, "seed");
      seed.Start(true);
      ASSERT_TRUE(seed.database.Append("/seed.exe", kKey, 0, Pointer(HashOf(c.earlier))).ok());
      seed.database.Flush();
      earlier = server.NumberOf("/seed.exe");
      ASSERT_NE(earlier, 0);
    }
    ServerRun first(server.uri, "first");
    ServerRun second(server.uri, "second");
    first.Start(true);
    second.Start(true);
    ASSERT_TRUE(first.database.Append("/first.exe", kKey, 0, Pointer(HashOf(c.first))).ok());
    ASSERT_TRUE(second.database.Append("/second.exe", kKey, 0, Pointer(HashOf(c.second))).ok());
    const int32_t second_reserved = second.index.FindLaterRecords(kKey).empty()
                                        ? second.index.FindRecord(kKey)
                                        : second.index.FindLaterRecords(kKey).back();
    first.database.Flush();
    second.database.Flush();

    const int32_t winner = server.NumberOf("/first.exe");
    ASSERT_NE(winner, 0);
    EXPECT_EQ(first.events.LinesStarting("add"), std::vector<std::string>{"added /first.exe"});
    const std::string told =
        c.second_lost ? "added elsewhere /second.exe #" + std::to_string(winner) : "added /second.exe";
    EXPECT_EQ(second.events.LinesStarting("add"), std::vector<std::string>{told});
    EXPECT_EQ(server.NumberOf("/second.exe"), c.second_lost ? 0 : second_reserved);
    EXPECT_EQ(server.StoredHash(winner), Hex(c.first));
    EXPECT_EQ(server.Query("SELECT count(*)::text FROM kyt_records WHERE size = 4096")[0][0],
              std::to_string((c.has_earlier ? 1 : 0) + (c.second_lost ? 1 : 2)));

    // The loser's index: the key's records it knows, in order.
    std::vector<int32_t> known = {c.second_lost ? winner : second_reserved};
    if (c.has_earlier) known.push_back(earlier);
    std::sort(known.begin(), known.end());
    EXPECT_EQ(second.index.FindRecord(kKey), known.front());
    EXPECT_EQ(second.index.FindLaterRecords(kKey), std::vector<int32_t>(known.begin() + 1, known.end()));
    // And the look-up by hash finds the content where it is stored.
    if (!c.second.empty()) {
      const Sha256Digest hash = Sha256Of(c.second);
      EXPECT_EQ(FindContent(second.database, second.index, kKey, &hash).number,
                c.second_lost ? winner : second_reserved);
    }
  }
}

// StoreHash gives a record without a hash the hash of its original once:
// a record that has one keeps it, a key that is not the record's changes
// nothing, a hash another record of the key holds already is no failure
// (the record keeps none), and a run that does not add stores nothing.
TEST(ServerDatabaseTest, StoreHashFillsARecordWithoutHashOnce) {
  Fixture server;
  ServerRun adder(server.uri, "here");
  adder.Start(true);
  ASSERT_TRUE(adder.database.Append("/old.exe", kKey, 0, nullptr).ok());
  ASSERT_TRUE(adder.database.Append("/other.exe", kOtherKey, 0, nullptr).ok());
  adder.database.Flush();
  const int32_t old = server.NumberOf("/old.exe");
  const int32_t other = server.NumberOf("/other.exe");

  EXPECT_TRUE(adder.database.StoreHash(old, kKey, Sha256Of("one")).ok());
  EXPECT_EQ(server.StoredHash(old), Hex("one"));
  EXPECT_EQ(adder.database.ReadHash(old, kKey), Sha256Of("one"));
  EXPECT_TRUE(adder.database.StoreHash(old, kKey, Sha256Of("two")).ok());
  EXPECT_EQ(server.StoredHash(old), Hex("one"));
  EXPECT_TRUE(adder.database.StoreHash(other, kKey, Sha256Of("three")).ok());
  EXPECT_EQ(server.StoredHash(other), "none");

  // A second record of the key without a hash, whose original turns out
  // to be the content of the first.
  ASSERT_TRUE(adder.database.Append("/again.exe", kKey, 0, nullptr).ok());
  adder.database.Flush();
  const int32_t again = server.NumberOf("/again.exe");
  ASSERT_NE(again, 0);
  EXPECT_TRUE(adder.database.StoreHash(again, kKey, Sha256Of("one")).ok());
  EXPECT_EQ(server.StoredHash(again), "none");
  EXPECT_TRUE(adder.database.StoreHash(again, kKey, Sha256Of("four")).ok());
  EXPECT_EQ(server.StoredHash(again), Hex("four"));

  // An append that waits is sent first.
  const ChecksumRecord waiting{77, 0x77777777u, 7};
  ASSERT_TRUE(adder.database.Append("/waiting.exe", waiting, 0, nullptr).ok());
  const int32_t waiting_number = adder.index.FindRecord(waiting);
  EXPECT_TRUE(adder.database.StoreHash(waiting_number, waiting, Sha256Of("five")).ok());
  EXPECT_EQ(server.StoredHash(waiting_number), Hex("five"));

  ServerRun reader(server.uri, "there");
  reader.Start(false);
  EXPECT_FALSE(reader.database.StoreHash(other, kOtherKey, Sha256Of("six")).ok());
  EXPECT_EQ(server.StoredHash(other), "none");
}

// A table made before hashes were kept: a run that does not add reads it
// as records without hashes and changes nothing (it cannot add either);
// the first run that adds upgrades it, once, with one line, after which
// records of one key and other hashes are stored side by side.
TEST(ServerDatabaseTest, OldTableIsUpgradedByTheFirstRunThatAdds) {
  Fixture server;
  MakeTablesWithoutHashes(SharedServer(), server.name, {{"/old/one.exe", kKey}, {"/old/two.exe", kOtherKey}});
  const std::set<std::string> old_constraints = server.UniqueConstraints();
  const std::string upgraded_line =
      "message " + std::string(kBullet) + "Database upgraded: table kyt_records keeps the SHA-256 of each record from now on";

  ServerRun reader(server.uri, "reader");
  reader.Start(false);
  EXPECT_EQ(reader.index.FindRecord(kKey), 2);
  EXPECT_EQ(reader.database.ReadHash(2, kKey), std::nullopt);
  int handed = 0;
  ASSERT_TRUE(reader.database
                  .ForEachRecord([&](const ChecksumRecord&, std::string_view, const Sha256Digest* sha256) {
                    ++handed;
                    EXPECT_EQ(sha256, nullptr);
                  })
                  .ok());
  EXPECT_EQ(handed, 3);
  EXPECT_FALSE(reader.database.StoreHash(2, kKey, Sha256Of("one")).ok());
  EXPECT_FALSE(server.HasHashColumn());
  EXPECT_EQ(server.UniqueConstraints(), old_constraints);
  EXPECT_TRUE(reader.events.LinesStarting("message").empty());

  // Two runs that add, both opened on the old table: one upgrades.
  ServerRun upgrader(server.uri, "upgrader");
  ServerRun follower(server.uri, "follower");
  upgrader.Open();
  follower.Open();
  upgrader.Load(true);
  follower.Load(true);
  EXPECT_EQ(upgrader.events.LinesStarting("message"), std::vector<std::string>{upgraded_line});
  EXPECT_TRUE(follower.events.LinesStarting("message").empty());
  EXPECT_TRUE(server.HasHashColumn());
  EXPECT_EQ(server.UniqueConstraints(), std::set<std::string>{"kyt_records_content_key"});
  EXPECT_EQ(server.StoredHash(2), "none");

  // The old record keeps its key without a hash; another content of the
  // key is stored beside it, the same key without a hash is the old one's.
  const Sha256Digest hash = Sha256Of("one");
  ASSERT_TRUE(upgrader.database.Append("/new/one.exe", kKey, 0, &hash).ok());
  ASSERT_TRUE(upgrader.database.Append("/new/two.exe", kOtherKey, 0, nullptr).ok());
  upgrader.database.Flush();
  EXPECT_EQ(upgrader.events.LinesStarting("add"),
            (std::vector<std::string>{"added /new/one.exe", "added elsewhere /new/two.exe #3"}));
  EXPECT_EQ(server.StoredHash(server.NumberOf("/new/one.exe")), HexOfDigest(hash));
  EXPECT_TRUE(upgrader.database.StoreHash(2, kKey, Sha256Of("zero")).ok());
  EXPECT_EQ(server.StoredHash(2), Hex("zero"));

  ServerRun later(server.uri, "later");
  later.Start(true);
  EXPECT_TRUE(later.events.LinesStarting("message").empty());
}

// A table of `spread` keys beside kKey, which holds two contents (hash
// "first" and then hash "second") and kOtherKey: the numbers by key, as a
// run that adds stored them.
struct SpreadTable {
  int32_t first = 0;
  int32_t second = 0;
  int32_t other = 0;
  int64_t records = 0;  // with the creation line
};
SpreadTable FillSpreadTable(const Fixture& server, int spread) {
  ServerRun adder(server.uri, "here");
  adder.Start(true);
  const Sha256Digest first = Sha256Of("first"), second = Sha256Of("second");
  EXPECT_TRUE(adder.database.Append("/a/first.exe", kKey, 0, &first).ok());
  for (int i = 0; i < spread; ++i) {
    const Sha256Digest hash = Sha256Of("spread " + std::to_string(i));
    const ChecksumRecord key{1000 + i, 0x5EED0000u + static_cast<uint32_t>(i), i};
    EXPECT_TRUE(adder.database.Append("/a/spread" + std::to_string(i) + ".exe", key, 0, &hash).ok());
  }
  EXPECT_TRUE(adder.database.Append("/a/second.exe", kKey, 0, &second).ok());
  EXPECT_TRUE(adder.database.Append("/a/other.exe", kOtherKey, 0, nullptr).ok());
  adder.database.Flush();
  return {server.NumberOf("/a/first.exe"), server.NumberOf("/a/second.exe"), server.NumberOf("/a/other.exe"),
          spread + 4};
}

// Against a large table a run counts the records without reading them and
// fetches only the keys it is asked for, each key's records all at once
// and once only: lookups then answer as after the whole load.
TEST(ServerDatabaseTest, LazyRunFetchesOnlyTheKeysAskedFor) {
  Fixture server;
  // Two keys asked for are too few for the whole load.
  const SpreadTable table = FillSpreadTable(server, 2 * ServerDatabase::kFullLoadShare);
  ServerRun whole(server.uri, "whole");
  whole.database.LookUpKeysFrom(INT64_MAX);
  whole.Open();
  ASSERT_EQ(whole.database.Load(false, LoadControl()).records, table.records);
  ServerRun lazy(server.uri, "lazy");
  lazy.database.LookUpKeysFrom(0);
  lazy.Open();
  ASSERT_EQ(lazy.database.Load(false, LoadControl()).records, table.records);
  EXPECT_FALSE(whole.index.partial());
  ASSERT_TRUE(lazy.index.partial());
  // A partial index rules nothing out.
  EXPECT_TRUE(lazy.index.SizeMaybeKnown(123457));
  EXPECT_TRUE(lazy.index.HeadMaybeKnown(-99));
  EXPECT_EQ(lazy.index.FindRecord(kKey), 0);

  const ChecksumRecord unknown{77, 0x12345678u, 5};
  const std::vector<ChecksumRecord> asked = {kKey, unknown, kKey};
  lazy.database.FetchKeys(asked);
  EXPECT_EQ(lazy.database.keys_fetched(), 2);
  EXPECT_EQ(lazy.database.rows_fetched(), 2);  // kKey's two records; the unknown key has none
  // Asked again: nothing more from the server.
  lazy.database.FetchKeys(asked);
  EXPECT_EQ(lazy.database.rows_fetched(), 2);
  EXPECT_EQ(lazy.index.FindRecord(kOtherKey), 0);  // never asked for

  struct Lookup {
    std::string content;
    int32_t number;
  };
  for (const Lookup& lookup : std::vector<Lookup>{{"first", table.first}, {"second", table.second}, {"third", 0}}) {
    SCOPED_TRACE(lookup.content);
    const Sha256Digest hash = Sha256Of(lookup.content);
    const ContentMatch in_whole = FindContent(whole.database, whole.index, kKey, &hash);
    const ContentMatch in_lazy = FindContent(lazy.database, lazy.index, kKey, &hash);
    EXPECT_EQ(in_lazy.number, lookup.number);
    EXPECT_EQ(in_lazy.number, in_whole.number);
    EXPECT_EQ(in_lazy.shares_key_with, in_whole.shares_key_with);
  }
  EXPECT_EQ(lazy.index.FindRecord(unknown), 0);
  EXPECT_TRUE(lazy.events.LinesStarting("failed").empty());
}

// A run that asks for a good share of the keys loads them all, its own
// appends that wait among them; lookups then need no further request.
TEST(ServerDatabaseTest, LazyRunAskingForManyKeysLoadsThemAll) {
  Fixture server;
  const SpreadTable table = FillSpreadTable(server, ServerDatabase::kFullLoadShare);  // one key is too few
  ServerRun lazy(server.uri, "lazy");
  lazy.database.LookUpKeysFrom(0);
  lazy.Open();
  lazy.Load(true);
  const ChecksumRecord fresh{31, 0xFEEDu, 3};
  const std::vector<ChecksumRecord> one = {fresh};
  lazy.database.FetchKeys(one);
  ASSERT_TRUE(lazy.database.Append("/a/fresh.exe", fresh, 0, nullptr).ok());
  const int32_t fresh_number = lazy.index.FindRecord(fresh);
  ASSERT_NE(fresh_number, 0);
  std::vector<ChecksumRecord> many;
  for (int64_t i = 0; i * ServerDatabase::kFullLoadShare <= table.records; ++i)
    many.push_back({5000 + static_cast<int32_t>(i), 0xABCDu, 0});
  lazy.database.FetchKeys(many);
  EXPECT_EQ(lazy.database.rows_fetched(), 0);  // not one by one: the whole table
  EXPECT_EQ(lazy.index.FindRecord(kOtherKey), table.other);
  EXPECT_EQ(lazy.index.FindRecord(kKey), table.first);
  EXPECT_EQ(lazy.index.FindLaterRecords(kKey), std::vector<int32_t>{table.second});
  EXPECT_EQ(lazy.index.FindRecord(fresh), fresh_number);
  EXPECT_EQ(lazy.events.LinesStarting("added"), std::vector<std::string>{"added /a/fresh.exe"});
}

// Keys that cannot be fetched fail the run and end adding: a file not
// found known would otherwise be added as new.
TEST(ServerDatabaseTest, LazyFetchThatFailsIsToldAndEndsAdding) {
  Fixture server;
  FillSpreadTable(server, ServerDatabase::kFullLoadShare);  // one key asked for is too few for the whole load
  ServerRun lazy(server.uri, "lazy");
  lazy.database.LookUpKeysFrom(0);
  lazy.Open();
  lazy.Load(true);
  server.Query("ALTER TABLE kyt_records RENAME TO kyt_records_gone");
  const std::vector<ChecksumRecord> asked = {kKey};
  lazy.database.FetchKeys(asked);
  EXPECT_EQ(lazy.events.LinesStarting("failed"),
            std::vector<std::string>{"failed " + std::to_string(static_cast<int>(RunFailure::Kind::kDatabaseRead)) +
                                     " " + server.uri + " 5"});
  EXPECT_TRUE(lazy.database.adding_stopped());
  EXPECT_EQ(lazy.index.FindRecord(kKey), 0);
}

}  // namespace
}  // namespace kyt::testing
