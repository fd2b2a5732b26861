/*
 * Writes the fixed screens of the console: the banner, the two help pages and the build
 * information. Each function sends its lines straight to the Output it is given and keeps no
 * state, so the screens do not depend on each other or on an order of calls. Headers are fitted to
 * the width of that Output, while the help lines are constant text with their columns padded by
 * hand.
 */
#include "driver/screens.h"

#include "console/format.h"
#include "console/output.h"
#include "driver/version.h"

namespace kyt {

void WriteBanner(Output& out) {
  // The literal becomes a std::string first, so that + joins text instead of working on a
  // character pointer.
  out.Message(HeaderLine(std::string("KYT/32 - Duplicate weeder for sample collections by the kyt team - Version ") +
                             kVersion,
                         out.width()));
  out.Message(std::string(kBullet) + "Weeds file collections against a checksum database. Linux edition.");
}

// The texts are separate from the option table, so an option added to or changed in kOptions must
// be edited here or on the guru page as well.
void WriteUsagePage(Output& out) {
  out.Message(HeaderLine("Usage", out.width()));
  out.ConsoleLine("usage:             kyt  [-options]  [/path]  [-options] [-??]");
  out.ConsoleLine();
  out.ConsoleLine("/                  Scans recursivly the drive from the root directory.");
  out.ConsoleLine("/path/to/dir       Scans recursivly the drive from the given directory.");
  out.ConsoleLine(".                  Scans recursivly the current directory.");
  out.ConsoleLine();
  out.Message(HeaderLine("Basic Options", out.width()));
  // Descriptions start after 13 characters, so a longer option text would push its description out
  // of line.
  static constexpr const char* kLines[] = {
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
  // The loop takes its length from the array, so a line can be added without changing a count.
  for (const char* line : kLines) out.ConsoleLine(line);
}

// Uses the same 13-character column as the usage page. "-Renumber[=x]" fills it exactly, which is
// why its description follows without a space. The limits in the Threads line repeat those of the
// option table, 1 and 64, and have to change together with them.
void WriteGuruPage(Output& out) {
  out.Message(HeaderLine("Guru switches", out.width()));
  static constexpr const char* kLines[] = {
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
  for (const char* line : kLines) out.ConsoleLine(line);
}

// Both entries print the same revision and build time, since they take them from the same constant
// and the same macros.
void WriteInfoScreen(Output& out) {
  out.Message(HeaderLine("RCS Internal Information", out.width()));
  out.ConsoleLine("KYT Main:");
  // The compiler joins the literals around __DATE__ and __TIME__ into one before + is applied.
  // They give the moment this source file was compiled, so a build that recompiles only other
  // files leaves the shown time as it was.
  out.ConsoleLine(std::string("kyt driver, revision ") + kRevision + ", built " __DATE__ " " __TIME__);
  out.ConsoleLine("KYT Unit:");
  out.ConsoleLine(std::string("kyt weeding engine, revision ") + kRevision + ", built " __DATE__ " " __TIME__);
}

}  // namespace kyt
