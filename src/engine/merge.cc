#include "engine/merge.h"

#include <string_view>

#include "console/notices.h"

namespace kyt {

bool MergeDatabase(ChecksumDatabase& source, ChecksumDatabase& target, const ChecksumIndex& target_index,
                   MergeCounts* counts, std::vector<DatabaseNotice>* notices, std::string* error) {
  auto keep_notices = [&] {
    for (DatabaseNotice& notice : target.TakeNotices()) {
      switch (notice.kind) {
        case DatabaseNotice::Kind::kAddedElsewhere:
          --counts->added;
          ++counts->known;
          break;
        case DatabaseNotice::Kind::kNotAdded:
          --counts->added;
          ++counts->failed;
          notices->push_back(std::move(notice));
          break;
        default:
          notices->push_back(std::move(notice));
          break;
      }
    }
  };
  const bool read = source.ForEachRecord(
      [&](const ChecksumRecord& record, std::string_view name) {
        ++counts->read;
        // A copy within the source is known once its first is added.
        if (target_index.FindRecord(record) != 0) {
          ++counts->known;
          return;
        }
        int append_error = 0;
        if (target.Append(std::string(name), record, 0, &append_error)) {
          ++counts->added;
        } else {
          ++counts->failed;
          notices->push_back({DatabaseNotice::Kind::kNotAdded, std::string(name), append_error, {}});
        }
        keep_notices();
      },
      error);
  target.Flush();
  keep_notices();
  // What the source has to say about its own files (lines out of step).
  for (DatabaseNotice& notice : source.TakeNotices()) notices->push_back(std::move(notice));
  return read;
}

}  // namespace kyt
