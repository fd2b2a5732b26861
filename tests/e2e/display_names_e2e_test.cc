// End-to-end tests of names from strangers: whatever bytes a file or folder
// name holds, the console (a terminal or a pipe), the progress line and the
// log show it in display form, one line that cannot drive the terminal,
// while kyt.lst and the JSON report keep its exact bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "console/format.h"
#include "console/json_report.h"
#include "console/output.h"
#include "e2e/expected_text.h"
#include "e2e/terminal_run.h"
#include "e2e/weeding_text.h"
#include "engine/database.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

struct HostileName {
  const char* what;
  std::string name;   // the bytes of the name
  std::string shown;  // how the console and the log show it
};

// The names of the attacks, and a few that must pass unchanged or readable.
const HostileName kNames[] = {
    {"window title (OSC 0)", "\x1b]0;TITLE\a.exe", "\\x1b]0;TITLE\\x07.exe"},
    {"screen and scrollback cleared, the rest hidden", "\x1b[2J\x1b[3J\x1b[Hx\x1b[8m.exe",
     "\\x1b[2J\\x1b[3J\\x1b[Hx\\x1b[8m.exe"},
    {"clipboard (OSC 52)", "\x1b]52;c;cm0gLXJmIH4gIw==\a.exe", "\\x1b]52;c;cm0gLXJmIH4gIw==\\x07.exe"},
    {"forged statistics line",
     "f\n\xE2\x96\xA0 Files deleted ............................          0.exe",
     "f\\n\xE2\x96\xA0 Files deleted ............................          0.exe"},
    {"C1 CSI in UTF-8", "\xC2\x9B" "2J.exe", "\\xc2\\x9b2J.exe"},
    {"C1 CSI as a lone byte", "\x9B" "2J.exe", "\\x9b2J.exe"},
    {"backslash", "back\\x1b.exe", "back\\\\x1b.exe"},
    {"umlaut", "M\xC3\xA4rz.exe", "M\xC3\xA4rz.exe"},
    // Format characters: a terminal would show "bidi-txt.exe", and hide the
    // zero-width ones.
    {"right-to-left override", "bidi-\xE2\x80\xAE" "txt.exe", "bidi-\\u202etxt.exe"},
    {"isolates", "\xE2\x81\xA7" "a\xE2\x81\xA9\xE2\x81\xA6" "b\xE2\x81\xA8.exe", "\\u2067a\\u2069\\u2066b\\u2068.exe"},
    {"zero-width characters", "z\xE2\x80\x8B\xE2\x80\x8D\xE2\x80\x8F\xE2\x81\xA0\xEF\xBB\xBF.exe",
     "z\\u200b\\u200d\\u200f\\u2060\\ufeff.exe"},
    {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c.exe", "a\\u2028b\\u2029c.exe"},
    {"tag characters", "t\xF3\xA0\x80\x81\xF3\xA0\x81\xA1.exe", "t\\U000e0001\\U000e0061.exe"},
};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];

// A file that is not selected (no -All): the progress line names it all the same.
const std::string kUnselected = "\x1b]0;UNSELECTED\a\xE2\x80\xAE" "gpj.txt";
const std::string kUnselectedShown = "\\x1b]0;UNSELECTED\\x07\\u202egpj.txt";

std::string Content(int i) { return "hostile sample " + std::to_string(i) + std::string(40, 'x'); }

std::string Original(const TempDir& dir, int i) { return dir / ("orig/" + std::to_string(i) + "/O" + kNames[i].name); }
std::string OriginalShown(const TempDir& dir, int i) {
  return dir / ("orig/" + std::to_string(i) + "/O" + kNames[i].shown);
}
std::string Copy(const TempDir& dir, int i) { return dir / ("in/" + kNames[i].name); }
std::string CopyShown(const TempDir& dir, int i) { return dir / ("in/" + kNames[i].shown); }

// The originals, added one path after the other (record i + 2), and their
// copies in in/ beside the unselected file.
void MakeCollection(const TempDir& dir) {
  std::vector<std::string> arguments = {"-Add"};
  for (int i = 0; i < kNameCount; ++i) {
    WriteFile(Original(dir, i), Content(i));
    arguments.push_back("orig/" + std::to_string(i));
  }
  ASSERT_EQ(RunKyt(arguments, {.working_directory = dir.path()}).exit_code, 0);
  for (int i = 0; i < kNameCount; ++i) WriteFile(Copy(dir, i), Content(i));
  WriteFile(dir / ("in/" + kUnselected), "not selected");
}

// The report's parts after the names: the copy's size, checksum and record;
// the original's size and sums.
std::string CopyDetails(int i) {
  const std::string content = Content(i);
  return std::to_string(content.size()) + ", CRC=" + Sums(content).substr(0, 8) + ", DUP:" + GroupThousands(i + 2);
}
std::string OriginalDetails(int i) { return std::to_string(Content(i).size()) + ", CRC=" + Sums(Content(i)); }

// The two lines of copy i's report with -File, as the console shows them:
// the names shortened in display form into their columns.
std::vector<std::string> ConsoleReport(const TempDir& dir, int i) {
  std::string name = ShortenPath(CopyShown(dir, i), 41);
  name += std::string(46 - CharacterCount(name), ' ');
  std::string column = ShortenPath(OriginalShown(dir, i), 41) + std::string(34, ' ');
  return {name + CopyDetails(i), " ->  " + FirstCharacters(column, 41) + OriginalDetails(i)};
}

// The same in the log: the whole name, two blanks, the report.
std::vector<std::string> LogReport(const TempDir& dir, int i) {
  return {CopyShown(dir, i) + "  " + CopyDetails(i), ConsoleReport(dir, i)[1]};
}

bool HasLines(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  return std::search(lines.begin(), lines.end(), wanted.begin(), wanted.end()) != lines.end();
}

// The invisible characters that reorder or hide text, or break a line:
// the bidirectional controls and isolates, the zero-width characters, the
// byte order mark, the line and paragraph separators, the tag characters.
bool IsInvisible(std::string_view character) {
  static const char* const kInvisible[] = {
      "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
      "\xE2\x81\xA0", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9", "\xEF\xBB\xBF",
  };
  if (character.size() == 4 && character.substr(0, 3) == "\xF3\xA0\x80") return true;  // U+E0000 to U+E003F
  if (character.size() == 4 && character.substr(0, 3) == "\xF3\xA0\x81") return true;  // U+E0040 to U+E007F
  return std::find(std::begin(kInvisible), std::end(kInvisible), character) != std::end(kInvisible);
}

// Where `text` holds a byte that could drive a terminal or break a line:
// a control character other than `allowed`, DEL, a C1 control, a byte
// outside well-formed UTF-8, or an invisible character. npos when none.
size_t FirstUnsafeByte(const std::string& text, const std::string& allowed) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    const auto byte = static_cast<uint8_t>(text[at]);
    if (length == 0 || byte == 0x7F || (byte < 0x20 && allowed.find(text[at]) == std::string::npos) ||
        (byte == 0xC2 && static_cast<uint8_t>(text[at + 1]) < 0xA0) ||
        IsInvisible(std::string_view(text).substr(at, length)))
      return at;
    at += length;
  }
  return std::string::npos;
}

std::string Around(const std::string& text, size_t at) {
  return Printable(text.substr(at < 80 ? 0 : at - 80, 120));
}

// kyt's own escape sequences on a terminal: its colours, the reset of every
// attribute, clearing to the end of the line.
std::string WithoutOwnSequences(const std::string& output) {
  static const std::regex own("\x1b\\[(36|39|93|94|96|97|0)m|\x1b\\[K");
  return std::regex_replace(output, own, "");
}

// The count right-aligned in 11 columns.
const std::string kDeletedLine = kBullet + "Files deleted ............................" +
                                 std::string(11 - std::to_string(kNameCount).size(), ' ') +
                                 std::to_string(kNameCount) + "         (100.0%)";

bool IsDeletedLine(const std::string& line) { return line.rfind(kBullet + "Files deleted", 0) == 0; }

TEST(DisplayNamesE2E, HostileNamesNeitherDriveTheTerminalNorForgeLines) {
  struct Mode {
    const char* name;
    bool terminal;
    std::vector<std::string> options;
    std::map<std::string, std::string> environment;
  };
  const Mode modes[] = {
      {"terminal in colour", true, {}, {}},
      {"terminal without colours", true, {}, {{"NO_COLOR", "1"}}},
      {"pipe", false, {}, {}},
      {"pipe, -StdOut", false, {"-StdOut"}, {}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    MakeCollection(dir);
    std::vector<std::string> arguments = mode.options;
    arguments.insert(arguments.end(), {"-File", "-Del", "-Log=run.log", "-Json=report.json", "in"});
    const RunResult run = RunOnTerminalOrInPipe(mode.terminal, arguments, dir.path(), mode.environment);
    const std::string& output = run.output;
    EXPECT_EQ(run.exit_code, 10) << Printable(output, 20000);

    // Nothing but kyt's own sequences reaches the console.
    const std::string visible = WithoutOwnSequences(output);
    const size_t unsafe = FirstUnsafeByte(visible, mode.terminal ? "\r\n" : "\n");
    EXPECT_EQ(unsafe, std::string::npos) << "at: " << Around(visible, unsafe);
    const std::string line_end = mode.terminal ? "\r\n" : "\n";
    for (int i = 0; i < kNameCount; ++i) {
      // A status line ends in a carriage return; the report overwrites it.
      const std::vector<std::string> report = ConsoleReport(dir, i);
      EXPECT_NE(visible.find(report[0] + line_end + report[1] + line_end), std::string::npos)
          << kNames[i].what << "\n" << Printable(report[0] + line_end + report[1], 400) << "\n" << Printable(visible, 20000);
      EXPECT_FALSE(Exists(Copy(dir, i))) << kNames[i].what;
      EXPECT_TRUE(Exists(Original(dir, i))) << kNames[i].what;
    }
    const size_t statistics = visible.find(Header("Statistics"));
    ASSERT_NE(statistics, std::string::npos) << Printable(visible, 20000);
    EXPECT_NE(visible.find(kDeletedLine + line_end, statistics), std::string::npos) << Printable(visible, 20000);
    if (mode.terminal) {
      // The progress line names an unselected file too, in display form.
      // It shows the first file met and then a few a second: alone in its
      // folder, the unselected file is the first.
      WriteFile(dir / ("unselected/" + kUnselected), "not selected");
      const RunResult alone = RunOnTerminalOrInPipe(true, {"unselected"}, dir.path(), mode.environment);
      EXPECT_NE(alone.output.find(kUnselectedShown + "\x1b[K\r"), std::string::npos)
          << Printable(alone.output, 20000);
      const std::string alone_visible = WithoutOwnSequences(alone.output);
      const size_t alone_unsafe = FirstUnsafeByte(alone_visible, "\r\n");
      EXPECT_EQ(alone_unsafe, std::string::npos) << "at: " << Around(alone_visible, alone_unsafe);
      // Every attribute is reset after the last report and before the statistics.
      const size_t statistics_word = output.find("Statistics");
      const size_t reset = output.rfind("\x1b[0m", statistics_word);
      ASSERT_NE(reset, std::string::npos) << Printable(output, 20000);
      size_t last_report = 0;
      for (int i = 0; i < kNameCount; ++i)
        last_report = std::max(last_report, output.find(ConsoleReport(dir, i)[0].substr(0, 30)));
      EXPECT_GT(reset, last_report) << Printable(output, 20000);
    } else {
      const std::vector<std::string> lines = Lines(output);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), IsDeletedLine), 1);
    }

    // The log: the whole names in display form, one line each.
    const std::string log = ReadFile(dir / "run.log");
    const size_t unsafe_in_log = FirstUnsafeByte(log, "\n");
    EXPECT_EQ(unsafe_in_log, std::string::npos) << "at: " << Around(log, unsafe_in_log);
    const std::vector<std::string> log_lines = Lines(log);
    for (int i = 0; i < kNameCount; ++i) EXPECT_TRUE(HasLines(log_lines, LogReport(dir, i))) << kNames[i].what << "\n" << Printable(log, 20000);
    EXPECT_EQ(std::count_if(log_lines.begin(), log_lines.end(), IsDeletedLine), 1);
    EXPECT_TRUE(HasLines(log_lines, {kDeletedLine}));

    // kyt.lst and the JSON report keep the exact bytes.
    const std::vector<std::string> list = Lines(ReadFile(dir / "kyt.lst"));
    ASSERT_EQ(list.size(), static_cast<size_t>(kNameCount + 1));
    const std::string json = ReadFile(dir / "report.json");
    for (int i = 0; i < kNameCount; ++i) {
      std::string line = list[static_cast<size_t>(i) + 1];
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_EQ(ParseNameLine(line, i + 2).name, Original(dir, i)) << kNames[i].what;
      EXPECT_NE(json.find("{\"event\":\"duplicate\"," + JsonTextMember("path", Copy(dir, i))), std::string::npos)
          << kNames[i].what;
      EXPECT_NE(json.find(JsonTextMember("original", Original(dir, i)) + ",\"action\":\"deleted\""),
                std::string::npos)
          << kNames[i].what;
    }
    EXPECT_EQ(json.find("\\\\x1b]"), std::string::npos) << "the JSON report holds a display form";
    EXPECT_EQ(json.find("\\\\u202e"), std::string::npos) << "the JSON report holds a display form";
    EXPECT_NE(json.find("bidi-\xE2\x80\xAE" "txt.exe"), std::string::npos) << "the JSON report lost the bytes";
  }
}

// The columns a terminal gives the texts of the tests below: a character of
// U+3000 to U+9FFF (CJK ideographs and kana, three bytes led by E3 to E9)
// two, every other character one.
size_t TerminalColumns(std::string_view text) {
  size_t columns = 0;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte >= 0xE3 && byte <= 0xE9) {
      columns += 2;
    } else if ((byte & 0xC0) != 0x80) {
      ++columns;
    }
  }
  return columns;
}

// U+6F22, U+5B57, U+5199, U+771F: two columns each.
const std::string kHan = "\xE6\xBC\xA2";
const std::string kJi = "\xE5\xAD\x97";
const std::string kSha = "\xE5\x86\x99";
const std::string kShin = "\xE7\x9C\x9F";

std::string Repeated(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

// The lines as a terminal leaves them: kyt's own sequences gone, and of a
// line overwritten after a carriage return what was written last.
std::vector<std::string> ScreenLines(const std::string& output) {
  std::vector<std::string> lines;
  for (std::string line : Lines(WithoutOwnSequences(output))) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t overwritten = line.rfind('\r');
    lines.push_back(overwritten == std::string::npos ? line : line.substr(overwritten + 1));
  }
  return lines;
}

// Where a line written over a status line ("...\x1b[K\r") leaves part of
// that status line on the screen: it neither clears the line first nor is
// a status line itself, which clears what it does not cover. npos when
// none does.
size_t FirstStatusRemnant(const std::string& output) {
  const std::string status_end = "\x1b[K\r";
  for (size_t at = output.find(status_end); at != std::string::npos; at = output.find(status_end, at + 1)) {
    const size_t start = at + status_end.size();
    const size_t end = std::min(output.find_first_of("\r\n", start), output.size());
    const std::string written = output.substr(start, end - start);
    if (!written.empty() && written.find("\x1b[K") == std::string::npos) return start;
  }
  return std::string::npos;
}

// A report names the file in a column of 46 columns and its original in
// one of 41 after " ->  ": the sizes line up below each other whatever
// characters the names hold, CJK characters taking two columns each.
TEST(DisplayNamesE2E, WideNamesLineUpTheReportsColumns) {
  struct Name {
    std::string name;
    bool shortened;  // to 41 columns, or 40 where the cut would halve a character
  };
  const Name names[] = {
      {"ascii.exe", false},
      {kSha + kShin + ".exe", false},
      {Repeated(kHan, 40) + ".exe", true},
      {Repeated(kHan, 40) + "y.exe", true},
      {kJi + "\xE2\x80\xAE" + kJi + ".exe", false},  // a wide character and an escape
  };
  const size_t name_count = std::size(names);
  for (const bool on_terminal : {false, true}) {
    SCOPED_TRACE(on_terminal ? "terminal" : "pipe");
    TempDir dir;
    std::vector<std::string> arguments = {"-Add"};
    for (size_t i = 0; i < name_count; ++i) {
      const std::string content = "wide sample " + std::to_string(i) + std::string(40, 'x');
      WriteFile(dir / ("orig/" + std::to_string(i) + "/" + kHan + names[i].name), content);
      WriteFile(dir / ("in/" + names[i].name), content);
      arguments.push_back("orig/" + std::to_string(i));
    }
    ASSERT_EQ(RunKyt(arguments, {.working_directory = dir.path()}).exit_code, 0);
    const RunResult run = RunOnTerminalOrInPipe(on_terminal, {"-File", "in"}, dir.path(), {{"NO_COLOR", "1"}});
    EXPECT_EQ(run.exit_code, 10) << Printable(run.output, 20000);
    // A report written over the progress line clears it first: one shorter
    // than the progress line would leave the end of it on the screen.
    const size_t remnant = FirstStatusRemnant(run.output);
    EXPECT_EQ(remnant, std::string::npos) << Printable(run.output.substr(remnant == std::string::npos ? 0 : remnant - 100), 400);
    const std::vector<std::string> lines = ScreenLines(run.output);
    for (size_t i = 0; i < name_count; ++i) {
      SCOPED_TRACE(Printable(names[i].name));
      const std::string content = "wide sample " + std::to_string(i) + std::string(40, 'x');
      const std::string sums = std::to_string(content.size()) + ", CRC=" + Sums(content).substr(0, 8);
      const std::string details = sums + ", DUP:" + GroupThousands(static_cast<int64_t>(i) + 2);
      const auto report = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(details) != std::string::npos;
      });
      ASSERT_NE(report, lines.end()) << Printable(run.output, 20000);
      ASSERT_NE(report + 1, lines.end());
      const std::string name_column = report->substr(0, report->find(details));
      EXPECT_EQ(TerminalColumns(name_column), 46u) << Printable(*report, 400);
      const std::string shown_name = name_column.substr(0, name_column.find_last_not_of(' ') + 1);
      EXPECT_LE(TerminalColumns(shown_name), 41u) << Printable(*report, 400);
      if (names[i].shortened) {
        EXPECT_GE(TerminalColumns(shown_name), 40u) << Printable(*report, 400);
      }
      EXPECT_EQ(shown_name.substr(shown_name.size() - 4), ".exe") << Printable(*report, 400);
      const std::string& original = *(report + 1);
      ASSERT_EQ(original.rfind(" ->  ", 0), 0u) << Printable(original, 400);
      const size_t original_details = original.find(sums);
      ASSERT_NE(original_details, std::string::npos) << Printable(original, 400);
      EXPECT_EQ(TerminalColumns(original.substr(0, original_details)), 46u) << Printable(original, 400);
    }
  }
}

// On a terminal the status lines (the walk's progress, the name in hand
// while renaming) of a name of CJK characters stay within the last column
// but one (79 of 80), counting two columns for each: a longer one would wrap
// and leave its first row behind at every update.
TEST(DisplayNamesE2E, StatusLinesOfWideNamesStayWithinTheWidth) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string path;
    std::string head;  // how the status line of the file begins
    std::string tail;  // and ends
    bool shortened;    // the name fills the line to its last column but one, or one short of it
  };
  const std::string long_name = Repeated(kSha + kShin, 20) + ".exe";
  const Case cases[] = {
      {"a long name", {}, "tree/" + Repeated(kHan + kJi, 20) + "/" + long_name, "1 file  ", kSha + kShin + ".exe",
       true},
      {"a short name", {}, "tree/" + kSha + kShin + ".exe", "1 file  ", "/tree/" + kSha + kShin + ".exe", false},
      {"a long name with an escape", {},
       "tree/" + Repeated(kSha + kShin, 30) + "\xE2\x80\xAE" + Repeated("z", 30) + ".exe", "1 file  ",
       kShin + "\\u202e" + Repeated("z", 30) + ".exe", true},
      {"renaming a long name", {"-Rename"}, "tree/" + long_name, "Rename=", kSha + kShin + ".exe", true},
  };
  // A status line: what is written after the line's start and before the
  // clearing to its end and the carriage return.
  const std::regex status("[^\r\n\x1b]*\x1b\\[K\r");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / c.path, "wide");
    std::vector<std::string> arguments = c.options;
    arguments.push_back("tree");
    const TerminalRun run = RunOnTerminal(arguments, dir.path(), "", "");
    EXPECT_EQ(run.exit_code, 0) << Printable(run.output, 20000);
    bool file_shown = false;
    for (auto found = std::sregex_iterator(run.output.begin(), run.output.end(), status);
         found != std::sregex_iterator(); ++found) {
      const std::string line = found->str().substr(0, found->length() - std::string("\x1b[K\r").size());
      EXPECT_LE(TerminalColumns(line), 79u) << Printable(line, 400);
      if (line.rfind(c.head, 0) != 0) continue;
      file_shown = true;
      if (c.shortened) {
        EXPECT_GE(TerminalColumns(line), 78u) << Printable(line, 400);
      }
      ASSERT_GE(line.size(), c.tail.size());
      EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail) << Printable(line, 400);
    }
    EXPECT_TRUE(file_shown) << Printable(run.output, 20000);
  }
}

// Every other message that names a file, a folder or an argument shows it
// in display form, on the console and in the log alike.
TEST(DisplayNamesE2E, MessagesNamingPathsShowThemSafely) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::vector<std::string> arguments;
    std::function<std::vector<std::string>(const TempDir&)> expected;  // lines on the console and in the log
    bool as_nobody;
  };
  const Case cases[] = {
      {"a path argument that is not there",
       [](const TempDir&) {},
       {"\x1b]0;T\a"},
       [](const TempDir&) {
         return std::vector<std::string>{kBullet + "Commandline: -Log=run.log \\x1b]0;T\\x07",
                                         "ERROR: Path \\x1b]0;T\\x07 not found!"};
       },
       false},
      {"a path argument with format characters",
       [](const TempDir&) {},
       {"bidi-\xE2\x80\xAE" "txt.exe\xE2\x80\xA8"},
       [](const TempDir&) {
         return std::vector<std::string>{kBullet + "Commandline: -Log=run.log bidi-\\u202etxt.exe\\u2028",
                                         "ERROR: Path bidi-\\u202etxt.exe\\u2028 not found!"};
       },
       false},
      {"the database's names",
       [](const TempDir& dir) { WriteFile(dir / "tree/a.exe", "a"); },
       {"-Add", "-Base=\x1b[2Jdb", "tree"},
       [](const TempDir& dir) {
         return std::vector<std::string>{kBullet + "Checksum database used = " + dir / "\\x1b[2Jdb.DAT,   1 entries",
                                         kBullet + "Filename database used = " + dir / "\\x1b[2Jdb.lst"};
       },
       false},
      {"an empty folder removed",
       [](const TempDir& dir) { MakeDirectories(dir / "tree/\x1b[2Jempty\n"); },
       {"-Dir", "tree"},
       [](const TempDir& dir) { return std::vector<std::string>{kBullet + "DIR " + dir / "tree/\\x1b[2Jempty\\n removed!"}; },
       false},
      {"a file and a folder that cannot be read",
       [](const TempDir& dir) {
         ::chmod(dir.path().c_str(), 0777);
         WriteFile(dir / "tree/\x1b[8mlocked.exe", "locked");
         MakeDirectories(dir / "tree/\xC2\x9B" "closed");
         ::chmod((dir / "tree").c_str(), 0777);
         ::chmod((dir / "tree/\x1b[8mlocked.exe").c_str(), 0000);
         ::chmod((dir / "tree/\xC2\x9B" "closed").c_str(), 0000);
       },
       {"-Add", "tree"},
       [](const TempDir& dir) {
         return std::vector<std::string>{
             kBullet + "WARNING: Can not read file " + dir / "tree/\\x1b[8mlocked.exe! Code=5",
             kBullet + "Folder " + dir / "tree/\\xc2\\x9bclosed: Access denied! Code=5"};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    std::vector<std::string> arguments = {"-Log=run.log"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    RunOptions options{.working_directory = dir.path()};
    if (c.as_nobody) options.user = "nobody";
    const RunResult run = RunKyt(arguments, options);
    const size_t unsafe = FirstUnsafeByte(run.output, "\n");
    EXPECT_EQ(unsafe, std::string::npos) << "at: " << Around(run.output, unsafe);
    const std::string log = ReadFile(dir / "run.log");
    for (const std::string& line : c.expected(dir)) {
      EXPECT_TRUE(HasLines(Lines(run.output), {line})) << line << "\n" << Printable(run.output, 20000);
      EXPECT_TRUE(HasLines(Lines(log), {line})) << line << "\n" << Printable(log, 20000);
    }
  }
}

}  // namespace
}  // namespace kyt::testing
