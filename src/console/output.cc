/*
 * Writes text to the console stream and, while a log is open, copies message lines to it, the log
 * first. Console text passes through Write, which stops for good once a break has interrupted the
 * stream; EndLine and Status flush, because the stream is fully buffered. Escape sequences depend
 * on the terminal, colour and plain flags. A line owed for a coming deletion or rename rests with
 * the crash reporter until the next LogLine or CloseLog forgets it.
 */
#include "console/output.h"

#include <stdio_ext.h>

#include <cerrno>

#include "console/format.h"
#include "platform/crash_report.h"
#include "platform/file.h"
#include "platform/terminal.h"

namespace kyt {

Colour ColourOf(std::string_view character) {
  if (character == "\xE2\x96\xA0") return Colour::kWhite;
  auto code = static_cast<uint8_t>(character.empty() ? 0 : character[0]);
  if (code < 48) return Colour::kCyan;
  if (code >= 91 && code <= 96) return Colour::kLightCyan;
  if (code > 122) return Colour::kLightBlue;
  return Colour::kNormal;
}

std::string HeaderLine(std::string_view text, int width) {
  std::string line = "----=[ " + std::string(text) + " ]=-";
  // With width 80 the line is filled to 78 columns: "----=[ Scan ]=-" takes 15, so 63 dashes
  // follow. A longer text is left uncut.
  size_t target = width > 2 ? static_cast<size_t>(width - 2) : 0;
  if (target > 255) target = 255;
  size_t length = DisplayColumns(line);
  if (length < target) line.append(target - length, '-');
  return line;
}

std::string ShortenPath(std::string_view path, int width) {
  if (width <= 7 || DisplayColumns(path) <= static_cast<size_t>(width)) return std::string(path);
  // For width 22 the head takes 5 columns when the first three are filled, which leaves 17 for the
  // end of the path.
  const std::string head = FirstColumns(path, 3) + "..";
  return head + LastColumns(path, static_cast<size_t>(width) - DisplayColumns(head));
}

static const char* AnsiCode(Colour colour) {
  switch (colour) {
    case Colour::kCyan:
      return "\x1b[36m";
    case Colour::kLightBlue:
      return "\x1b[94m";
    case Colour::kLightCyan:
      return "\x1b[96m";
    case Colour::kYellow:
      return "\x1b[93m";
    case Colour::kWhite:
      return "\x1b[97m";
    case Colour::kNormal:
      break;
  }
  return "\x1b[39m";
}

Output::Output(std::FILE* stream, bool terminal, bool colours, int width)
    : stream_(stream), terminal_(terminal), colours_(colours), width_(width) {
  // Whole lines reach a pipe or a file as they end (EndLine), each in one
  // write, so that a run can be followed through tee or a pager, and a
  // crash loses none.
  std::setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
}

Output::~Output() {
  SetColour(Colour::kNormal);
  CloseLog();
  Flush();
}

// An empty view may hold a null pointer, which fwrite must not be given.
void Output::Write(std::string_view text) {
  if (text.empty() || stream_lost_) return;
  std::fwrite(text.data(), 1, text.size(), stream_);
  DropIfInterrupted();
}

void Output::DropIfInterrupted() {
  // Both conditions are needed: a stream error without a break keeps the output going. The purge
  // drops the buffered text, which a later flush or the closing of the stream would otherwise try
  // to write again.
  if (std::ferror(stream_) && BreakSignalled()) {
    stream_lost_ = true;
    ::__fpurge(stream_);
  }
}

void Output::EndLine() {
  Write("\n");
  if (stream_lost_) return;
  std::fflush(stream_);
  DropIfInterrupted();
}

void Output::SetColour(Colour colour) {
  if (!Coloured() || colour == current_) return;
  current_ = colour;
  Write(AnsiCode(colour));
}

void Output::ResetAttributes() {
  if (!smart_terminal()) return;
  Write("\x1b[0m");
  current_ = Colour::kNormal;
}

void Output::Message(std::string_view text) {
  LogLine(text);
  if (!Coloured()) {
    Write(text);
  } else {
    size_t i = 0;
    while (i < text.size()) {
      size_t length = 1;
      auto lead = static_cast<uint8_t>(text[i]);
      // A lead byte takes its continuation bytes along, so "é" (C3 A9) is coloured and written as
      // one character; a stray continuation byte goes alone.
      if (lead >= 0xC0) {
        while (i + length < text.size() && (static_cast<uint8_t>(text[i + length]) & 0xC0) == 0x80)
          ++length;
      }
      std::string_view character = text.substr(i, length);
      SetColour(ColourOf(character));
      Write(character);
      i += length;
    }
    SetColour(Colour::kNormal);
  }
  EndLine();
}

void Output::Console(std::string_view text) { Write(text); }

void Output::ConsoleLine(std::string_view text) {
  Write(text);
  EndLine();
}

void Output::Status(std::string_view text) {
  if (!smart_terminal()) return;
  Write(text);
  ClearToEndOfLine();
  Write("\r");
  if (stream_lost_) return;
  std::fflush(stream_);
  DropIfInterrupted();
}

void Output::ClearToEndOfLine() {
  if (smart_terminal()) Write("\x1b[K");
}

// One write per line: in the kernel's hands before kyt acts on the next file.
void Output::LogLine(std::string_view text) {
  if (!log_.IsOpen()) return;
  std::string line(text);
  line += '\n';
  if (kyt::Status written = log_.WriteAll(line.data(), line.size()); !written.ok()) LogFailed(written.code());
  ForgetOwedLogLine();
}

void Output::LogFailed(int error) {
  log_error_ = error;
  // The log is closed before the message goes out: Message calls LogLine, which would otherwise
  // write to the failing log again and come back here.
  CloseLog();
  Message("ERROR: Can not write to LOG file: " + DisplayName(log_name_) + "! Code=" + std::to_string(error));
}

void Output::OweLogLine(int directory_fd, std::string_view name, std::string_view line) {
  if (log_.IsOpen()) kyt::OweLogLine(directory_fd, name, line);
}

void Output::Bell() {
  if (terminal_) Write("\a");
}

void Output::Flush() {
  if (!stream_lost_) std::fflush(stream_);
}

void Output::UsePlainOutput() {
  // The reset must come before plain_ is set, as SetColour writes nothing afterwards and the
  // terminal would keep the last colour.
  SetColour(Colour::kNormal);
  plain_ = true;
}

bool Output::OpenLog(const std::string& path, int* error) {
  CloseLog();
  StatusOr<FileHandle> log = CreateTruncated(path);
  if (!log.ok()) {
    *error = log.code();
    return false;
  }
  log_ = std::move(log).value();
  log_name_ = path;
  SetCrashLog(log_.fd());
  return true;
}

void Output::CloseLog() {
  if (log_.IsOpen()) {
    // The crash reporter lets go of the line and the descriptor first; once closed, the number
    // could belong to another file.
    ForgetOwedLogLine();
    SetCrashLog(-1);
    log_.Close();
  }
}

}  // namespace kyt
