// Console and log output: the message writer with its colour classes, the
// log copy, status lines, header lines and path shortening for display.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace kyt {

// The console colours the program uses.
enum class Colour { kCyan = 3, kNormal = 7, kLightBlue = 9, kLightCyan = 11, kYellow = 14, kWhite = 15 };

// The colour class of one character (a whole UTF-8 sequence): the bullet
// "■" white, other non-ASCII light blue, ASCII by its code.
Colour ColourOf(std::string_view character);

// "----=[ text ]=-" followed by dashes up to `width` - 2 columns (text in
// display form).
std::string HeaderLine(std::string_view text, int width);

// Shortens a path in display form to `width` columns (DisplayColumns): one
// that takes more (and width above 7) gives its first 3 columns, "..", and
// its last columns, up to `width` in all; whole characters and escapes
// only, so that it may take a column or a few less where one would have had
// to be cut.
std::string ShortenPath(std::string_view path, int width);

// Writes to standard output (or a given stream) and, while a log is open,
// copies message lines to the log. Colours, status lines and clearing to the
// end of the line reach a terminal only, and not after UsePlainOutput; pipes,
// files and plain output receive whole plain lines. Every line is handed to
// the kernel as it ends, the log's before the console's: a crash loses no
// line written, and a console that is held holds no log line back.
class Output {
 public:
  // `terminal`: the stream is a terminal; `colours`: colours are allowed
  // (a terminal without NO_COLOR); `width`: the console width.
  Output(std::FILE* stream, bool terminal, bool colours, int width);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The message writer: one line to the log while it is open, and to the
  // console, coloured by character class.
  void Message(std::string_view text);
  // Console only, never logged: text without and with a line end.
  void Console(std::string_view text);
  void ConsoleLine(std::string_view text = {});
  // A line that does not scroll: text, clear to the end of the line and a
  // carriage return. Written only when smart_terminal().
  void Status(std::string_view text);
  // Clears from the cursor to the end of the line; only when smart_terminal().
  void ClearToEndOfLine();
  void SetColour(Colour colour);
  // Every display attribute back to the terminal's default (colours, and
  // also what kyt never sets itself: hidden, blinking, reversed text), so
  // that what follows is seen as written; only when smart_terminal().
  void ResetAttributes();
  // Writes to the log only (with a line end), when it is open.
  void LogLine(std::string_view text);
  // The line that the next LogLine writes for a deletion about to be made
  // (the entry `name` in `directory_fd`): a crash before that line is
  // written writes it instead, when the entry is gone by then.
  // REQUIRES: log_open(); `directory_fd` stays open until the next LogLine.
  void OweLogLine(int directory_fd, std::string_view name, std::string_view line);
  void Bell();
  void Flush();

  // From here on no escape sequence at all (the StdOut setting): no colours,
  // no clearing to the end of the line, no status lines.
  void UsePlainOutput();
  bool plain() const { return plain_; }
  int width() const { return width_; }
  // The stream is a terminal that gets status lines: not plain output.
  bool smart_terminal() const { return terminal_ && !plain_; }

  // Creates (truncating) the log file; false with *error set. Only a
  // regular file is opened as the log.
  bool OpenLog(const std::string& path, int* error);
  void CloseLog();
  bool log_open() const { return log_.IsOpen(); }
  // A write to the log failed: it was told on the console, and the log
  // was closed there. The error number, 0 when none failed.
  int log_error() const { return log_error_; }

 private:
  void Write(std::string_view text);
  // A line end, and the line handed on in one write.
  void EndLine();
  // A write that the break interrupted (standard output is a pipe that
  // nobody reads) ends the output: what waits is dropped, so that the run
  // can end.
  void DropIfInterrupted();
  bool Coloured() const { return colours_ && !plain_; }

  // Tells a failed write of the log and closes it.
  void LogFailed(int error);

  std::FILE* stream_;
  FileHandle log_;
  std::string log_name_;
  int log_error_ = 0;
  bool terminal_;
  bool colours_;
  bool plain_ = false;
  bool stream_lost_ = false;
  int width_;
  Colour current_ = Colour::kNormal;
};

}  // namespace kyt
