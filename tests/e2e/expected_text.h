// The fixed texts the end-to-end tests expect, for an 80-column console.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kyt::testing {

// Builds the texts the end-to-end tests compare with a run's output: framed headings, bulleted
// lines, shortened paths and the help pages. The page functions return one string for each line,
// without line ends, so Concat can join lists into a block to be searched for in output split into
// lines. Nothing is read from the program under test, so a change to its wording has to be made
// here too. The bullet is one character of three UTF-8 bytes and a blank, so its size in bytes is
// not its width on screen.
inline const std::string kBullet = "\xE2\x96\xA0 ";

// Frames the text and fills the line with dashes to 78 characters: "Usage" takes 16 with its frame
// and gets 62 dashes. A longer line is returned uncut, as the banner's title is, with 96.
inline std::string Header(const std::string& text) {
  std::string line = "----=[ " + text + " ]=-";
  size_t length = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts characters, where size()
  // would count bytes and leave a non-ASCII heading short of dashes.
  for (char c : line)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++length;
  // Without the test the unsigned subtraction would wrap for a line over 78.
  if (length < 78) line.append(78 - length, '-');
  return line;
}

// The display form of a path: longer than `width` gives its first three
// characters, "..", and its last width - 5 (ASCII paths only).
inline std::string Shorten(const std::string& path, size_t width) {
  if (path.size() <= width) return path;
  // With width 10, "/home/user/a.exe" gives "/ho..a.exe". A path to be shortened needs a width of
  // at least 5: below that, width - 5 wraps, the start lies past the end and substr throws.
  return path.substr(0, 3) + ".." + path.substr(path.size() - (width - 5));
}

// Names and contents shown in failure messages with their odd bytes escaped.
inline std::string Printable(const std::string& text, size_t limit = 120) {
  std::string shown;
  // The limit counts bytes before escaping, so the result can be up to four times as long.
  for (char c : text.substr(0, limit)) {
    // Where char is signed, a byte such as 0xE2 would be negative and print as FFFFFFE2.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  }
  // A text of exactly the limit was shown whole and gets no dots.
  return text.size() > limit ? shown + "..." : shown;
}

// The empty line and the banner every run begins with.
inline std::vector<std::string> BannerLines() {
  return {"", Header("KYT/32 - Duplicate weeder for sample collections by the kyt team - Version 2.00 beta2"),
          kBullet + "Weeds file collections against a checksum database. Linux edition."};
}

inline std::vector<std::string> UsagePageLines() {
  return {
      Header("Usage"),
      "usage:             kyt  [-options]  [/path]  [-options] [-??]",
      "",
      "/                  Scans recursivly the drive from the root directory.",
      "/path/to/dir       Scans recursivly the drive from the given directory.",
      ".                  Scans recursivly the current directory.",
      "",
      Header("Basic Options"),
      "-? -help     This help screen! -?? for help on the guru options!",
      "-Add         Add new files to the current database",
      "-All         Scans all files (*.*), default: Binaries, MS-Office, source code",
      "-Base=File   Add files to the database \"File[.dat]\", default = kyt.dat/kyt.lst",
      "-Del         Deletes duplicate files! No query is made!",
      "-FC          File Compare. Tries an 1:1 file compare - old files must exist!",
      "-File        Show file name of original file. Don't kill dups with same path.",
      "-FileShort   Same as /File, but only the file name is printed",
      "-Json=File   Write a report for scripts to \"File\" (JSON Lines)",
      "-Log[=File]  Write a report to the log file \"FILE\", default is KYT.LOG",
      "-Move=Dir    With -Del: duplicates go to \"Dir\" (with a journal), not deleted",
      "-Restore=Dir Moves the files of -Move back from \"Dir\" [those below PATHs]",
      "-Scan[=File] Scan with the YARA rules \"File\" as well, default = kyt.yar",
      "--version    Show the version and the source revision, and end",
      "--           End of the options: every later argument is a path",
  };
}

// These are plain strings, not printf formats, so a single % is right.
inline std::vector<std::string> GuruPageLines() {
  return {
      Header("Guru switches"),
      "-Dir         Remove empty directories.",
      "-Err[=xx]    Sets DOS Errorlevel to zero (or xx), useful for REARJ or batches",
      "-Exdir=xx    Exclude the directory \"xx\" and its subfolders from being processed",
      "-ExFile=list Exclude files (* future *)",
      "-Export=File Writes the SHA-256 of the records as a sha256sum list, no weeding",
      "-Info        Show startup informations and terminate without doing anything.",
      "-JPG         DB=kyt_jpg.dat, adds only .JPG, .GIF, .AVI, .MPG, .TIF etc.",
      "-Keep        Does not remove KYT.DAT (only valid with /UNIQ or /QUICK)",
      "-Known=List  Marks files whose SHA-256 is listed in \"List\" (sha256sum, CSV)",
      "-Merge=Base  Adds the records of the database \"Base\" to the -Base database",
      "-Quick       Cur. dir,/ALL /RANDOM /DEL /ADD /BASE=%tmp%\\KYT.DAT /DIR;del kyt.*",
      "-Random      /Renumber=[Random Integer between 0 and 750000], useful for batch",
      "-Rename      Smart renaming, depending on the entry point, e.g. MZ/ZM gets .EXE",
      "-RenZelk     Smart renaming, using extension .??$ (used by Obrin Zelk :))",
      "-Renumber[=x]/Rename & create unique filename, based on a counter. Default x=0",
      "-RenPE       Win/OS2 files will be renamed to .NE/.PE/.LX/.LE instead of .EXE",
      "-StdOut      No colors and stdout instead of BIOS is used. Useful for pipes.",
      "-Threads=n   Reads n files at once (1 to 64); without it, as the storage suits",
      "-Uniq        current dir, /ALL /DEL /ADD /BASE=%tmp%\\KYT.DAT /DIR; del kyt.*",
  };
}

// The first list is taken by value, so the caller's own stays unchanged and a list can even be
// joined to itself.
inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace kyt::testing
