#include "console/progress.h"

#include <iterator>

#include "console/format.h"
#include "console/output.h"
#include "engine/text_format.h"

namespace kyt {

std::string AmountText(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  size_t unit = 0;
  while (bytes >= 10000 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  return TrimLeft(GroupThousands(static_cast<int64_t>(bytes))) + " " + kUnits[unit];
}

std::string ProgressLine(int64_t files, uint64_t bytes, double seconds, std::string_view shown_name, int width) {
  // A rate past what 64 bits hold (a large first file a moment after the
  // start) shows as the most they hold.
  const double per_second = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  const uint64_t rate = per_second < 1.8e19 ? static_cast<uint64_t>(per_second) : UINT64_MAX;
  std::string line = TrimLeft(GroupThousands(files)) + (files == 1 ? " file  " : " files  ") + AmountText(bytes) +
                     "  " + AmountText(rate) + "/s  ";
  const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  const size_t used = DisplayColumns(line);
  if (used >= room) return FirstColumns(line, room);
  const size_t left = room - used;
  // A path shortens to its first and last columns; in less room than that
  // takes, only its first columns are left.
  std::string name = ShortenPath(shown_name, static_cast<int>(left));
  if (DisplayColumns(name) > left) name = FirstColumns(name, left);
  return line + name;
}

void Progress::Start(double now) { started_ = now; }

bool Progress::Count(uint64_t size, double now) {
  if (started_ < 0) started_ = now;
  ++files_;
  bytes_ += size;
  if (shown_at_ >= 0 && now - shown_at_ < kInterval) return false;
  shown_at_ = now;
  return true;
}

std::string Progress::Line(std::string_view shown_name, double now, int width) const {
  return ProgressLine(files_, bytes_, started_ < 0 ? 0 : now - started_, shown_name, width);
}

}  // namespace kyt
