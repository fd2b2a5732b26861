#include "platform/pg_client.h"

#include <gtest/gtest.h>

namespace kyt {
namespace {

// Rows written in the binary COPY format read back the same, however the
// stream is cut into pieces.
TEST(PgClientTest, CopyFormatRoundTripsInAnyPieces) {
  PgCopyWriter writer;
  const std::string name("a\0b\n'\xff", 6);
  writer.BeginRow(3);
  writer.Int64(-2);
  writer.Int32(INT32_MIN);
  writer.Bytes(name);
  writer.BeginRow(1);
  writer.Bytes("");
  writer.BeginRow(2);
  writer.Null();
  writer.Int32(7);
  const std::string data = writer.Finish();
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, data.size()}) {
    std::vector<std::vector<std::string>> rows;
    PgCopyReader reader([&](const std::vector<std::string_view>& fields) {
      rows.emplace_back(fields.begin(), fields.end());
    });
    for (size_t at = 0; at < data.size(); at += piece)
      ASSERT_TRUE(reader.Take(std::string_view(data).substr(at, piece)));
    EXPECT_TRUE(reader.finished()) << piece;
    ASSERT_EQ(rows.size(), 3u) << piece;
    EXPECT_EQ(PgInt64(rows[0][0]), -2);
    EXPECT_EQ(PgInt32(rows[0][1]), INT32_MIN);
    EXPECT_EQ(rows[0][2], name);
    EXPECT_EQ(rows[1], std::vector<std::string>{""});
    ASSERT_EQ(rows[2].size(), 2u) << piece;  // a null field reads as empty, and the row goes on after it
    EXPECT_EQ(rows[2][0], "");
    EXPECT_EQ(PgInt32(rows[2][1]), 7);
  }
}

TEST(PgClientTest, ReaderRefusesOtherInput) {
  PgCopyReader reader([](const std::vector<std::string_view>&) {});
  EXPECT_FALSE(reader.Take("number,size\n1,2\n........"));
}

}  // namespace
}  // namespace kyt
