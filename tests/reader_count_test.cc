// The choice of how many files are read at once: what recent reads found
// turned into a number of readers, and the tally of the recent reads.
#include "engine/reader_count.h"

#include <gtest/gtest.h>

#include <vector>

namespace kyt {
namespace {

// The expected counts fit a straight line that starts at the fewest readers when one read in eight
// waited and reaches the most when half did, rounded to the nearest. With bounds 2 and 16, a
// quarter waited lies a third of the way up: 2 + 14/3 = 6.67, so 7. Three in eight gives 2 + 28/3
// = 11.33, so 11.
TEST(ReaderCount, ReadersFollowTheShareOfReadsThatWaited) {
  struct Case {
    const char* name;
    RecentReads recent;
    ReaderBounds bounds;
    int readers;
  };
  // The bounds are the fewest, then the most. They also hold the fixed count for storage that
  // cannot tell: a fewest of 12 gives 12 and a most of 4 gives 4.
  const ReaderBounds two_cores{2, 16};
  const Case cases[] = {
      {"nothing read yet", {0, 0, 0}, two_cores, 2},
      {"every read from memory", {64, 0, 0}, two_cores, 2},
      {"a few reads waited", {56, 8, 0}, two_cores, 2},
      {"a quarter waited", {48, 16, 0}, two_cores, 7},
      {"three in eight waited", {40, 24, 0}, two_cores, 11},
      {"half waited", {32, 32, 0}, two_cores, 16},
      {"every read waited", {0, 64, 0}, two_cores, 16},
      {"the first read waited", {0, 1, 0}, two_cores, 16},
      {"one core, every read from memory", {64, 0, 0}, {1, 16}, 1},
      {"one core, a quarter waited", {48, 16, 0}, {1, 16}, 6},
      {"many cores, every read from memory", {64, 0, 0}, {12, 16}, 12},
      {"the storage cannot tell", {0, 0, 64}, two_cores, kReadersWhereUntold},
      {"cannot tell, on many cores", {0, 0, 64}, {12, 16}, 12},
      {"cannot tell, with a low bound", {0, 0, 64}, {1, 4}, 4},
      {"mostly told: the told reads decide", {40, 0, 24}, two_cores, 2},
      {"mostly told and waiting", {0, 40, 24}, two_cores, 16},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadersFor(c.recent, c.bounds), c.readers) << c.name;
}

// A processor count of 0 still gives one reader, and 64 is cut to kMostReaders, so the fewest
// stays between 1 and the most.
TEST(ReaderCount, TheFewestAreOnePerProcessorWithinTheBound) {
  const struct {
    int processors, fewest;
  } cases[] = {{1, 1}, {2, 2}, {8, 8}, {16, 16}, {64, kMostReaders}, {0, 1}};
  for (const auto& c : cases) {
    const ReaderBounds bounds = BoundsForProcessors(c.processors);
    EXPECT_EQ(bounds.fewest, c.fewest) << c.processors;
    EXPECT_EQ(bounds.most, kMostReaders) << c.processors;
  }
}

TEST(ReaderCount, TheTallyKeepsOnlyTheMostRecentReads) {
  RecentReadTally tally;
  // The literal 64 below pins kCount, and the later figures build on it: 40 new reads leave 64 -
  // 40 = 24 old ones.
  for (size_t i = 0; i < RecentReadTally::kCount; ++i) tally.Add(CacheLook::kWaited);
  EXPECT_EQ(tally.counts().waited, 64);
  // Reads from memory push the waiting ones out, oldest first.
  for (int i = 0; i < 40; ++i) tally.Add(CacheLook::kCached);
  EXPECT_EQ(tally.counts().cached, 40);
  EXPECT_EQ(tally.counts().waited, 24);
  // An untold read takes a place in the window too, so one more waiting read drops out.
  tally.Add(CacheLook::kNotTold);
  EXPECT_EQ(tally.counts().cached, 40);
  EXPECT_EQ(tally.counts().waited, 23);
  EXPECT_EQ(tally.counts().untold, 1);
  for (size_t i = 0; i < RecentReadTally::kCount; ++i) tally.Add(CacheLook::kCached);
  EXPECT_EQ(tally.counts().cached, 64);
  EXPECT_EQ(tally.counts().waited, 0);
  EXPECT_EQ(tally.counts().untold, 0);
}

}  // namespace
}  // namespace kyt
