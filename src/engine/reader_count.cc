/*
 * Keeps a ring of the latest looks with a running count of each kind, from which the number of
 * readers is interpolated.
 */
#include "engine/reader_count.h"

#include <algorithm>

namespace kyt {
namespace {

// Shares of waiting reads: at or below the first the fewest readers
// suffice, from the second on the most are used.
constexpr double kFewWait = 1.0 / 8;
constexpr double kManyWait = 1.0 / 2;

int& CountOf(RecentReads& counts, CacheLook look) {
  switch (look) {
    case CacheLook::kCached:
      return counts.cached;
    case CacheLook::kWaited:
      return counts.waited;
    case CacheLook::kNotTold:
      break;
  }
  return counts.untold;
}

}  // namespace

ReaderBounds BoundsForProcessors(int processors) {
  ReaderBounds bounds;
  // With 16 processors or more both bounds meet, and the number stays fixed.
  bounds.fewest = std::clamp(processors, 1, bounds.most);
  return bounds;
}

int ReadersFor(const RecentReads& recent, const ReaderBounds& bounds) {
  const int told = recent.cached + recent.waited;
  if (recent.untold > told) return std::clamp(kReadersWhereUntold, bounds.fewest, bounds.most);
  // Only an empty tally gets here; the division below needs a count above 0.
  if (told == 0) return bounds.fewest;
  const double waiting = static_cast<double>(recent.waited) / told;
  if (waiting <= kFewWait) return bounds.fewest;
  if (waiting >= kManyWait) return bounds.most;
  const double between = (waiting - kFewWait) / (kManyWait - kFewWait);
  // Rounded to nearest: 20 of 64 waiting is halfway, so bounds 4 and 16 give 10.
  return bounds.fewest + static_cast<int>(between * (bounds.most - bounds.fewest) + 0.5);
}

void RecentReadTally::Add(CacheLook look) {
  if (filled_ == kCount) {
    // Once full, next_ is the oldest look, uncounted before it is overwritten.
    --CountOf(counts_, looks_[next_]);
  } else {
    ++filled_;
  }
  looks_[next_] = look;
  ++CountOf(counts_, look);
  next_ = (next_ + 1) % kCount;
}

}  // namespace kyt
