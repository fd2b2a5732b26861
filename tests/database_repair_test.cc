// Bringing the checksum database and the filename database back in step
// after a run was cut off between, or within, its two writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "console/output.h"
#include "engine/database.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Records(const std::vector<ChecksumRecord>& records) {
  std::string bytes;
  for (const auto& record : records) {
    uint8_t encoded[kRecordSize];
    EncodeRecord(record, encoded);
    bytes.append(reinterpret_cast<const char*>(encoded), kRecordSize);
  }
  return bytes;
}

TEST(DatabaseRepair, CutsBothFilesBackToTheLastMatchingPair) {
  const ChecksumRecord empty{};
  const ChecksumRecord a{5, 0x11111111, 7};
  const ChecksumRecord b{1234, 0x22222222, -1};
  const std::string first = CreationLine("Mi 16. Dez. 2026") + "\r\n";
  const std::string line_a = FormatNameLine("/t/a.exe", a) + "\r\n";
  const std::string line_b = FormatNameLine("/t/b, c.exe", b) + "\r\n";
  struct Case {
    const char* name;
    std::string database;
    std::string list;
    bool changed;
    size_t kept_records;
    std::string kept_list;
  };
  const Case cases[] = {
      {"in step", Records({empty, a, b}), first + line_a + line_b, false, 3, first + line_a + line_b},
      {"in step, an unfinished record is left for the next append", Records({empty, a}) + "abc", first + line_a,
       false, 2, first + line_a},
      {"a record without its line", Records({empty, a, b}), first + line_a, true, 2, first + line_a},
      {"a line cut off in its middle", Records({empty, a, b}), first + line_a + line_b.substr(0, 9), true, 2,
       first + line_a},
      {"an unfinished record and an unfinished line", Records({empty, a}) + "abcdefg",
       first + line_a + line_b.substr(0, 3), true, 2, first + line_a},
      {"a line without its record", Records({empty, a}), first + line_a + line_b, true, 2, first + line_a},
      {"only the creation record", Records({empty}), first, false, 1, first},
      {"the creation record without its line", Records({empty}), "", false, 1, ""},
      {"the creation line without its record", "", first, true, 0, ""},
      {"out of step further back is left to the lookups", Records({empty, b, a}), first + line_a + line_b + line_b,
       false, 3, first + line_a + line_b + line_b},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "kyt.dat", c.database);
    WriteFile(dir / "kyt.lst", c.list);
    int error = 0;
    FileHandle database = OpenExistingForUpdate(dir / "kyt.dat", &error);
    FileHandle list = OpenExistingForUpdate(dir / "kyt.lst", &error);
    ASSERT_TRUE(database.LockExclusive() && list.LockExclusive()) << c.name;
    std::string message;
    BringInStep(database, list, &message);
    EXPECT_EQ(!message.empty(), c.changed) << c.name << ": " << message;
    if (c.changed) {
      EXPECT_TRUE(message.starts_with("\xE2\x96\xA0 Database repaired: ")) << c.name << ": " << message;
    }
    std::string database_after = ReadFile(dir / "kyt.dat");
    if (c.changed) {
      EXPECT_EQ(database_after, c.database.substr(0, c.kept_records * kRecordSize)) << c.name;
    } else {
      EXPECT_EQ(database_after, c.database) << c.name;
    }
    EXPECT_EQ(ReadFile(dir / "kyt.lst"), c.kept_list) << c.name;
  }
}

TEST(DatabaseRepair, MessageSaysWhatWasCut) {
  TempDir dir;
  const ChecksumRecord a{5, 0x11111111, 7};
  WriteFile(dir / "kyt.dat", Records({{}, a, a}));
  WriteFile(dir / "kyt.lst", CreationLine("x") + "\r\n" + FormatNameLine("/t/a", a) + "\r\n");
  int error = 0;
  FileHandle database = OpenExistingForUpdate(dir / "kyt.dat", &error);
  FileHandle list = OpenExistingForUpdate(dir / "kyt.lst", &error);
  std::string message;
  EXPECT_TRUE(BringInStep(database, list, &message));
  EXPECT_EQ(message, "\xE2\x96\xA0 Database repaired: 3 records and 2 name lines, both cut to 2!");
}

}  // namespace
}  // namespace kyt

namespace kyt {
namespace {

TEST(DatabaseRepair, AnAppendBringsTheFilesInStepBeforeItWrites) {
  TempDir dir;
  const ChecksumRecord a{5, 0x11111111, 7};
  const ChecksumRecord b{6, 0x22222222, 8};
  // A run was cut off after writing the record of b, before its line.
  WriteFile(dir / "kyt.dat", Records({{}, a, b}));
  WriteFile(dir / "kyt.lst", CreationLine("x") + "\r\n" + FormatNameLine("/t/a", a) + "\r\n");
  char* text = nullptr;
  size_t length = 0;
  std::FILE* stream = ::open_memstream(&text, &length);
  {
    Output out(stream, false, false, 80);
    ChecksumIndex index;
    index.Reset();
    index.FinishLoad();
    RunContext context;
    context.out = &out;
    context.index = &index;
    context.settings.database_name = dir / "kyt.dat";
    context.settings.list_name = dir / "kyt.lst";
    std::string reason;
    const ChecksumRecord c{7, 0x33333333, 9};
    ASSERT_TRUE(AppendRecord(context, "/t/c", c, &reason)) << reason;
    EXPECT_EQ(index.FindRecord(c), 3);
  }
  std::fclose(stream);
  EXPECT_EQ(std::string(text, length),
            "\xE2\x96\xA0 Database repaired: 3 records and 2 name lines, both cut to 2!\n");
  std::free(text);
  EXPECT_EQ(ReadFile(dir / "kyt.dat"), Records({{}, a, {7, 0x33333333, 9}}));
  EXPECT_EQ(ReadFile(dir / "kyt.lst"), CreationLine("x") + "\r\n" + FormatNameLine("/t/a", a) + "\r\n" +
                                           FormatNameLine("/t/c", {7, 0x33333333, 9}) + "\r\n");
}

}  // namespace
}  // namespace kyt
