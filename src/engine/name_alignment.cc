#include "engine/name_alignment.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/database.h"

namespace kyt {
namespace {

uint64_t HashOf(const ChecksumRecord& record) {
  uint64_t key = static_cast<uint64_t>(record.crc) << 32 ^ static_cast<uint32_t>(record.head_sum);
  key ^= static_cast<uint64_t>(static_cast<uint32_t>(record.size)) * 0x9E3779B97F4A7C15ull;
  return key * 0xBF58476D1CE4E5B9ull;
}

// A run of consecutive records, with a hash of them made on first need:
// a list in step with its records never needs one.
class RecordChunk {
 public:
  int64_t base() const { return base_; }
  int64_t end() const { return base_ + static_cast<int64_t>(records_.size()); }
  bool full() const { return records_.size() == static_cast<size_t>(kAlignmentWindow); }
  const ChecksumRecord& at(int64_t position) const { return records_[static_cast<size_t>(position - base_)]; }

  void Load(const RecordReader& read, int64_t base) {
    base_ = base;
    records_.resize(static_cast<size_t>(kAlignmentWindow));
    const int64_t got = read(base, kAlignmentWindow, records_.data());
    records_.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    hashed_ = false;
  }

  // The first position at or after `from` that holds `record`, or -1.
  int64_t Find(const ChecksumRecord& record, int64_t from) {
    if (records_.empty() || from >= end()) return -1;
    if (!hashed_) Hash();
    const size_t mask = slots_.size() - 1;
    for (size_t slot = HashOf(record) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
      uint32_t index = slots_[slot] - 1;
      if (!(records_[index] == record)) continue;
      // Equal records are chained in order: the first at or after `from`.
      while (base_ + index < from) {
        if (next_[index] == 0) return -1;
        index = next_[index] - 1;
      }
      return base_ + index;
    }
    return -1;
  }

 private:
  // From the last record to the first, so that each slot ends up holding
  // the earliest of its equal records, chained to the later ones.
  void Hash() {
    slots_.assign(2 * static_cast<size_t>(kAlignmentWindow), 0);
    next_.assign(records_.size(), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t index = records_.size(); index-- > 0;) {
      size_t slot = HashOf(records_[index]) & mask;
      while (slots_[slot] != 0 && !(records_[slots_[slot] - 1] == records_[index])) slot = (slot + 1) & mask;
      next_[index] = slots_[slot];
      slots_[slot] = static_cast<uint32_t>(index + 1);
    }
    hashed_ = true;
  }

  int64_t base_ = 0;
  std::vector<ChecksumRecord> records_;
  bool hashed_ = false;
  std::vector<uint32_t> slots_;  // 1 + the index of the earliest record of a kind, 0 for none
  std::vector<uint32_t> next_;   // 1 + the index of the next equal record, 0 for none
};

// The records from a position on, two chunks at a time: the one that
// holds the position and the one after it.
class RecordWindow {
 public:
  explicit RecordWindow(const RecordReader& read) : read_(read) {
    current_.Load(read_, 0);
    LoadAhead();
  }

  // The record at `position`; false past the last. Positions asked for
  // never go back.
  bool At(int64_t position, ChecksumRecord* record) {
    MoveTo(position);
    if (position < current_.end()) {
      *record = current_.at(position);
      return true;
    }
    return false;
  }

  // The first position at or after `from` within the window that holds
  // `record`, or -1.
  int64_t Find(const ChecksumRecord& record, int64_t from) {
    MoveTo(from);
    const int64_t here = current_.Find(record, from);
    return here >= 0 ? here : ahead_.Find(record, from);
  }

 private:
  void LoadAhead() {
    if (current_.full()) {
      ahead_.Load(read_, current_.end());
    } else {
      ahead_ = RecordChunk();
    }
  }

  void MoveTo(int64_t position) {
    while (position >= current_.end() && current_.full()) {
      current_ = std::move(ahead_);
      LoadAhead();
    }
  }

  const RecordReader& read_;
  RecordChunk current_;
  RecordChunk ahead_;
};

std::string NameOf(const std::string& line, int64_t line_number) {
  const bool creation = line_number == 1 && std::string_view(line).starts_with(CreationLine(""));
  return ParseNameLine(line, creation ? 1 : 2).name;
}

}  // namespace

bool NamesEnoughRecords(const AlignmentCounts& counts) { return counts.matched * 2 >= counts.records; }

AlignmentCounts AlignNames(const RecordReader& records, const NextLine& lines, int64_t last_matched_line,
                           const AlignedSink& take) {
  AlignmentCounts counts;
  RecordWindow window(records);
  int64_t next = 0;  // the next record to name
  ChecksumRecord record;
  // Records passed over up to `end` have lost their lines.
  auto stand_ins_before = [&](int64_t end) {
    for (; next < end && window.At(next, &record); ++next) {
      ++counts.stand_ins;
      if (take) take(record, next + 1, kStandInName);
    }
  };
  int64_t trailing = 0;  // lines with sums since the last that named a record
  int64_t line_number = 0;
  std::string line;
  while (lines(&line)) {
    ++line_number;
    ChecksumRecord carried;
    if (!RecordFromLine(line, line_number, &carried)) {
      ++counts.stray_lines;
      continue;
    }
    if (last_matched_line != kCountingPass && line_number > last_matched_line) {
      // Past the last record's line: every record left has lost its line,
      // and this line gives its record back.
      stand_ins_before(INT64_MAX);
      ++counts.given_back;
      if (take) take(carried, 0, NameOf(line, line_number));
      continue;
    }
    int64_t at = -1;
    if (window.At(next, &record) && record == carried) {
      at = next;
    } else {
      at = window.Find(carried, next);
    }
    if (at < 0 || !NameLineMatchesRecord(line, line_number, carried)) {
      ++trailing;
      continue;
    }
    stand_ins_before(at);
    ++counts.matched;
    if (take) take(carried, at + 1, NameOf(line, line_number));
    next = at + 1;
    counts.last_matched_line = line_number;
    counts.stray_lines += trailing;
    trailing = 0;
  }
  stand_ins_before(INT64_MAX);
  if (last_matched_line == kCountingPass) {
    counts.given_back = trailing;  // what a handing pass gives back
  } else {
    counts.stray_lines += trailing;
  }
  counts.records = next;
  return counts;
}

}  // namespace kyt
