// How many files the readers read at once when the user fixed no number:
// chosen from whether recent reads found their bytes in the page cache or
// had to wait for the device. Reads served from memory are bound by the
// processors, and more readers than processors only take turns with the
// walk that decides; reads that wait for a disk or a network share go
// faster the more of them the device has queued at once.
#pragma once

#include <array>
#include <cstddef>

#include "platform/file.h"

namespace kyt {

// The most readers a run uses when it chooses their number itself: enough
// to keep a disk's or a network share's queue full.
inline constexpr int kMostReaders = 16;
// The readers where the file system cannot tell whether its reads wait: the
// number that came within 10% of the best both on a cold disk and in memory.
inline constexpr int kReadersWhereUntold = 8;

// What the first reads of the most recent files found.
struct RecentReads {
  int cached = 0;
  int waited = 0;
  int untold = 0;
};

// The range the number of readers moves in.
struct ReaderBounds {
  int fewest = 1;  // the readers for reads from memory: one for each processor
  int most = kMostReaders;
};

// The bounds on a machine with `processors` processors.
ReaderBounds BoundsForProcessors(int processors);

// The number of readers for what `recent` found, within `bounds`: the
// fewest while few reads wait, the most when half of them or more do, and
// in between in proportion; kReadersWhereUntold (within the bounds) when
// most reads could not tell.
int ReadersFor(const RecentReads& recent, const ReaderBounds& bounds);

// The looks of the last kCount first reads, oldest forgotten first.
class RecentReadTally {
 public:
  static constexpr size_t kCount = 64;
  void Add(CacheLook look);
  const RecentReads& counts() const { return counts_; }

 private:
  std::array<CacheLook, kCount> looks_{};
  size_t next_ = 0;
  size_t filled_ = 0;
  RecentReads counts_;
};

}  // namespace kyt
