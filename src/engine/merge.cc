#include "engine/merge.h"

#include "engine/content_lookup.h"

#include <string_view>

namespace kyt {
namespace {

// Counts the target's appends as a merge sees them, and hands on the rest.
class MergeTally : public RunEvents {
 public:
  MergeTally(RunEvents& events, MergeCounts& counts) : events_(events), counts_(counts) {}

  void DatabaseMessage(DatabaseMessageKind kind, const std::string& text) override {
    events_.DatabaseMessage(kind, text);
  }
  void Added(const std::string& /*path*/, const ChecksumRecord& /*record*/, uint64_t /*size*/,
             const Sha256Digest* /*sha256*/) override {
    ++counts_.added;
  }
  void AddFailed(const std::string& path, int error) override {
    ++counts_.failed;
    events_.AddFailed(path, error);
  }
  void AddedElsewhere(const std::string& /*path*/, const Verdict& /*verdict*/) override { ++counts_.known; }
  void Failed(const RunFailure& failure) override { events_.Failed(failure); }

 private:
  RunEvents& events_;
  MergeCounts& counts_;
};

}  // namespace

Status MergeDatabase(ChecksumDatabase& source, ChecksumDatabase& target, const ChecksumIndex& target_index,
                     RunEvents& events, MergeCounts* counts) {
  MergeTally tally(events, *counts);
  RunEvents* const target_events = target.ReportTo(&tally);
  RunEvents* const source_events = source.ReportTo(&events);
  Status read = source.ForEachRecord(
      [&](const ChecksumRecord& record, std::string_view name, const Sha256Digest* sha256) {
        // A break in the target's wait for its lock ends the merge: the
        // records left are not even looked at.
        if (target.broken_off()) return;
        ++counts->read;
        // A copy within the source is known once its first is added.
        if (FindContent(target, target_index, record, sha256).number != 0) {
          ++counts->known;
          return;
        }
        // A failed append is told as AddFailed, which the tally counts and
        // hands on: the merge goes on with the next record.
        target.Append(std::string(name), record, 0, sha256).IgnoreError();
      });
  target.Flush();
  target.ReportTo(target_events);
  source.ReportTo(source_events);
  return read;
}

}  // namespace kyt
