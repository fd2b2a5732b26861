#include "console/notices.h"

#include "console/format.h"

namespace kyt {

std::string CanNotAddMessage(const std::string& name, int error) {
  return std::string(kBullet) + "ERROR: Can not add " + name + " to the database! Code=" + std::to_string(error);
}

int64_t ShowNotices(Output& out, const std::vector<DatabaseNotice>& notices) {
  int64_t taken_back = 0;
  for (const DatabaseNotice& notice : notices) {
    switch (notice.kind) {
      case DatabaseNotice::Kind::kMessage:
        out.Message(notice.text);
        break;
      case DatabaseNotice::Kind::kConsoleLine:
        out.ConsoleLine(notice.text);
        break;
      case DatabaseNotice::Kind::kStatus:
        out.Status(notice.text);
        break;
      case DatabaseNotice::Kind::kClearLine:
        out.ClearToEndOfLine();
        break;
      case DatabaseNotice::Kind::kNotAdded:
        out.ClearToEndOfLine();
        out.Message(CanNotAddMessage(notice.text, notice.error));
        ++taken_back;
        break;
    }
  }
  return taken_back;
}

}  // namespace kyt
