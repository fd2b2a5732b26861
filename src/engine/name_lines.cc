#include "engine/name_lines.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace kyt {

uint64_t LineEnds::End(int64_t index) const {
  const auto i = static_cast<size_t>(index);
  if (wide_) return wide_ends_[i];
  return bases_[i >> kBlockShift] + relative_[i];
}

void LineEnds::Push(uint64_t end) {
  if (wide_) {
    wide_ends_.push_back(end);
    return;
  }
  const size_t i = relative_.size();
  if ((i & ((size_t{1} << kBlockShift) - 1)) == 0) bases_.push_back(i == 0 ? 0 : End(static_cast<int64_t>(i) - 1));
  const uint64_t relative = end - bases_.back();
  if (relative > relative_limit_) {
    Widen();
    wide_ends_.push_back(end);
    return;
  }
  relative_.push_back(static_cast<uint32_t>(relative));
}

void LineEnds::Widen() {
  wide_ends_.reserve(relative_.size() + 1);
  for (int64_t i = 0; i < static_cast<int64_t>(relative_.size()); ++i) wide_ends_.push_back(End(i));
  bases_ = {};
  relative_ = {};
  wide_ = true;
}

void LineEnds::Clear() {
  bases_ = {};
  relative_ = {};
  wide_ends_ = {};
  wide_ = false;
}

namespace {

constexpr uint64_t kScanBlock = 256 * 1024;

void DropCarriageReturn(std::string* text) {
  if (!text->empty() && text->back() == '\r') text->pop_back();
}

}  // namespace

void NameLineIndex::Forget() {
  ends_.Clear();
  scanned_to_ = 0;
}

// Opens the file anew when it is not open or the name now names another
// file; false when there is none to read.
bool NameLineIndex::Refresh(const std::string& list_name) {
  if (list_name != name_) {
    file_.Close();
    name_ = list_name;
  }
  FileStat now;
  if (KindOf(name_, &now) == PathKind::kMissing) {
    file_.Close();
    Forget();
    return false;
  }
  if (!file_.IsOpen() || now.device != stat_.device || now.inode != stat_.inode) {
    Forget();
    // A file that cannot be opened has no line to read.
    StatusOr<FileHandle> opened = OpenDatabaseFileForReading(name_, &now);
    if (!opened.ok()) {
      file_.Close();
      return false;
    }
    file_ = std::move(opened).value();
  }
  stat_ = now;
  if (static_cast<uint64_t>(stat_.size) < scanned_to_) Forget();
  return true;
}

void NameLineIndex::ScanToEnd() {
  const auto size = static_cast<uint64_t>(stat_.size);
  if (scanned_to_ >= size) return;
  std::string block(static_cast<size_t>(std::min(kScanBlock, size - scanned_to_)), '\0');
  while (scanned_to_ < size) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(block.size(), size - scanned_to_));
    // A read that fails ends the scan as the end of the file does: the
    // lines past it are not reached.
    const size_t got = file_.ReadAt(block.data(), wanted, scanned_to_).value_or(0);
    if (got == 0) return;
    const char* data = block.data();
    const char* end = data + got;
    while (const char* newline =
               static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)))) {
      ends_.Push(scanned_to_ + static_cast<uint64_t>(newline - block.data()) + 1);
      data = newline + 1;
    }
    scanned_to_ += got;
    bytes_scanned_ += got;
    if (got < wanted) return;
  }
}

// Reads the line that the index places at [start, end), as stored, with
// its line end when `complete`. False when the bytes there are no such line
// (cannot all be read, no line end before them, one within them, or none
// at the end of a complete line): the file changed since it was indexed.
bool NameLineIndex::ReadSpan(uint64_t start, uint64_t end, bool complete, std::string* text) {
  const uint64_t from = start > 0 ? start - 1 : 0;
  text->assign(static_cast<size_t>(end - from), '\0');
  const StatusOr<size_t> got = file_.ReadAt(text->data(), text->size(), from);
  if (!got.ok() || *got != text->size()) return false;
  if (start > 0) {
    if ((*text)[0] != '\n') return false;
    text->erase(0, 1);
  }
  if (complete && (text->empty() || text->back() != '\n')) return false;
  const size_t inside = text->size() - (complete ? 1 : 0);
  return std::memchr(text->data(), '\n', inside) == nullptr;
}

NameLineResult NameLineIndex::Read(const std::string& list_name, int64_t n) {
  NameLineResult result;
  // A file rewritten under the index shows in the read of the line; then
  // the index is made anew, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A line already indexed is read from the file held open; whether the
    // name still names that file is asked again after identity_check_seconds_.
    const double now = MonotonicSeconds();
    const bool indexed = file_.IsOpen() && list_name == name_ && n >= 1 && n <= ends_.size();
    if (!indexed || attempt > 0 || now - checked_at_ >= identity_check_seconds_) {
      if (!Refresh(list_name)) {
        result.reached = n == 1;
        return result;
      }
      checked_at_ = now;
    }
    if (n < 1 || n > ends_.size()) ScanToEnd();
    const int64_t lines = ends_.size();
    const uint64_t last_end = lines == 0 ? 0 : ends_.End(lines - 1);
    const bool unfinished = scanned_to_ > last_end;
    if (n >= 1 && n <= lines) {
      const uint64_t start = n == 1 ? 0 : ends_.End(n - 2);
      if (ReadSpan(start, ends_.End(n - 1), /*complete=*/true, &result.text)) {
        result.text.pop_back();
        DropCarriageReturn(&result.text);
        result.lines_read = n;
        result.reached = true;
        return result;
      }
    } else if (n == lines + 1 && (unfinished || lines == 0)) {
      if (ReadSpan(last_end, scanned_to_, /*complete=*/false, &result.text)) {
        DropCarriageReturn(&result.text);
        result.lines_read = n;
        result.reached = true;
        return result;
      }
    } else {
      result.lines_read = std::max<int64_t>(1, lines + (unfinished ? 1 : 0));
      return result;
    }
    result.lines_read = std::max<int64_t>(1, lines);
    Forget();
  }
  // Changed again while it was indexed anew: reported as not read.
  result.text.clear();
  return result;
}

NameLineResult ReadNameLine(const std::string& list_name, int64_t n) {
  NameLineIndex index;
  return index.Read(list_name, n);
}

}  // namespace kyt
