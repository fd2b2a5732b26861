#include "console/notices.h"

#include "console/format.h"
#include "console/report.h"

namespace kyt {
namespace {

// The duplicate another run's earlier append makes of a file this run added.
Verdict LostRace(const std::string& name, Verdict verdict, const RunSettings& settings) {
  const OriginalLine& original = verdict.original;
  verdict.keep = KeepReason::kAddedElsewhere;
  if (settings.fc) verdict.withdrawn = true;
  if (settings.file && original.machine.empty() &&
      (original.name + ", " + original.details).find(name) != std::string::npos)
    verdict.same_path = true;
  return verdict;
}

}  // namespace

std::string CanNotAddMessage(const std::string& name, int error) {
  return std::string(kBullet) + "ERROR: Can not add " + name + " to the database! Code=" + std::to_string(error);
}

// The database's texts may quote a server's words, and those a name: they
// are shown in display form, which leaves kyt's own words as they are.
NoticeCounts ShowNotices(Output& out, const std::vector<DatabaseNotice>& notices, const RunSettings& settings) {
  NoticeCounts counts;
  for (const DatabaseNotice& notice : notices) {
    switch (notice.kind) {
      case DatabaseNotice::Kind::kMessage:
        out.Message(DisplayName(notice.text));
        break;
      case DatabaseNotice::Kind::kConsoleLine:
        out.ConsoleLine(DisplayName(notice.text));
        break;
      case DatabaseNotice::Kind::kStatus:
        out.Status(DisplayName(notice.text));
        break;
      case DatabaseNotice::Kind::kClearLine:
        out.ClearToEndOfLine();
        break;
      case DatabaseNotice::Kind::kNotAdded:
        out.ClearToEndOfLine();
        out.Message(CanNotAddMessage(DisplayName(notice.text), notice.error));
        ++counts.taken_back;
        break;
      case DatabaseNotice::Kind::kAddedElsewhere: {
        ++counts.taken_back;
        const std::string report = DuplicateReport(LostRace(notice.text, notice.verdict, settings), settings);
        if (report.empty()) break;
        out.ClearToEndOfLine();
        ShowDuplicate(out, notice.text, report);
        ++counts.duplicates;
        break;
      }
    }
  }
  return counts;
}

}  // namespace kyt
