// The run's scanned contents: findings are kept by size, checksum and head
// sum, each of which tells contents apart.
#include "engine/scanned_contents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyt {
namespace {

using Key = ScannedContents::Key;

TEST(ScannedContents, FindsWhatWasRememberedUnderItsWholeKey) {
  ScannedContents scanned;
  const Key key{1000, 0xDEADBEEF, -12345};
  scanned.Remember(key, {"rule_a", "rule_b"});
  scanned.Remember(Key{1000, 0xDEADBEEF, 7}, {});

  std::vector<std::string> findings{"left over"};
  ASSERT_TRUE(scanned.Find(key, &findings));
  EXPECT_EQ(findings, (std::vector<std::string>{"rule_a", "rule_b"}));
  ASSERT_TRUE(scanned.Find(Key{1000, 0xDEADBEEF, 7}, &findings));
  EXPECT_TRUE(findings.empty()) << "contents without findings are remembered too";

  for (const Key& other : {Key{1001, 0xDEADBEEF, -12345}, Key{1000, 0xDEADBEEE, -12345}, Key{1000, 0xDEADBEEF, -12344}})
    EXPECT_FALSE(scanned.Find(other, &findings)) << other.size << " " << other.crc << " " << other.head_sum;
}

}  // namespace
}  // namespace kyt
