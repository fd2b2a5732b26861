// kyt's own scan rules (share/kyt/kyt.yar) on inert snippets: each rule
// fires on the combination of markers of its family and stays quiet on
// harmless look-alikes. The snippets carry the markers only; none of them
// is a working script.
#include <gtest/gtest.h>

#include <yara.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/yara_rules.h"

namespace kyt {
namespace {

// The standard antivirus test file, put together here so that no source
// file holds it whole.
std::string AntivirusTestFile() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

// Loads the rules from the source tree. A failed load is reported here and returned as a null
// pointer, so callers must assert on the result before they use it.
std::unique_ptr<ScanRules> OwnRules() {
  StatusOr<std::unique_ptr<ScanRules>> rules = ScanRules::Load(KYT_SOURCE_DIR "/share/kyt/kyt.yar");
  EXPECT_TRUE(rules.ok()) << rules.status().text();
  // A unique_ptr cannot be copied, so the result is moved out of the StatusOr.
  return std::move(rules).value_or(nullptr);
}

// Gives the names of the rules that match the text. A failed scan also returns an empty list, but
// the EXPECT marks the test as failed, so a case that expects no match cannot pass because of an
// error.
std::vector<std::string> Scan(const ScanRules& rules, const std::string& text) {
  RuleScanner scanner(rules);
  StatusOr<std::vector<std::string>> matches = scanner.ScanMemory(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_TRUE(matches.ok());
  return std::move(matches).value_or({});
}

// The list of expected names is compared whole, so a second rule firing on the same snippet is a
// failure too.
struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> expected;
};

TEST(OwnScanRules, FireOnTheirMarkersAndNotOnLookAlikes) {
  // A look-alike shares some markers with its family but lacks the combination. The batch file
  // that runs others, for example, contains both *.bat and %0, yet it writes nothing into the
  // files it finds. When a rule changes, both kinds of case are needed: one shows that it still
  // fires, the other that it has not become too broad.
  const std::vector<Case> cases = {
      // VBScript.
      {"vbs: reads its path, copies itself into the system folder",
       "' inert\nSet f = CreateObject(\"Scripting.FileSystemObject\")\n"
       "me = WScript.ScriptFullName\nf.CopyFile me, f.GetSpecialFolder(1) & \"\\x.vbs\"\n",
       {"kyt_vbs_self_copy"}},
      {"vbs: GetFile(own path).Copy into every subfolder",
       "set fso=createobject(\"scripting.filesystemobject\")\n"
       "set me=fso.GetFile(wscript.scriptfullname)\nfor each d in fso.GetFolder(\"c:\\\").SubFolders\n"
       "me.Copy d.Path & \"\\readme.txt.vbs\"\nnext\n",
       {"kyt_vbs_self_copy"}},
      {"vbs look-alike: admin script copies log files",
       "Set fso = CreateObject(\"Scripting.FileSystemObject\")\n"
       "For Each f In fso.GetFolder(\"C:\\logs\").Files\n"
       "  fso.CopyFile f.Path, \"\\\\server\\archive\\\" & f.Name\nNext\n",
       {}},
      {"vbs look-alike: finds its own folder and reads a settings file",
       "Set fso = CreateObject(\"Scripting.FileSystemObject\")\n"
       "here = fso.GetParentFolderName(WScript.ScriptFullName)\n"
       "Set cfg = fso.OpenTextFile(here & \"\\settings.ini\")\n",
       {}},
      // Word macros.
      {"macro: AutoOpen puts its code into the normal template",
       "Sub AutoOpen()\n Set t = NormalTemplate.VBProject.VBComponents(1).CodeModule\n"
       " t.InsertLines 1, ActiveDocument.VBProject.VBComponents(1).CodeModule.Lines(1, 40)\nEnd Sub\n",
       {"kyt_word_macro_template_infector"}},
      {"macro: Document_Open copies itself with the organizer",
       "Private Sub Document_Open()\n Application.OrganizerCopy Source:=ActiveDocument.FullName, "
       "Destination:=NormalTemplate.FullName, Name:=\"M\", Object:=wdOrganizerObjectProjectItems\nEnd Sub\n",
       {"kyt_word_macro_template_infector"}},
      {"macro look-alike: formats the document on open",
       "Private Sub Document_Open()\n ActiveDocument.Range.Font.Name = \"Arial\"\n"
       " ActiveDocument.PageSetup.TopMargin = 72\n NormalTemplate.Saved = True\nEnd Sub\n",
       {}},
      {"macro look-alike: a code exporter without an open event",
       "Sub ExportAll()\n For Each c In ActiveDocument.VBProject.VBComponents\n"
       "  c.Export \"C:\\src\\\" & c.Name & \".bas\"\n Next\nEnd Sub\n",
       {}},
      // mIRC scripts.
      {"mirc: writes script.ini with a join event that sends a file",
       "; inert\n/write -c c:\\mirc\\script.ini [script]\n"
       "/write c:\\mirc\\script.ini n0=on 1:JOIN:#:{ /if ( $nick == $me ) halt | /dcc send $nick c:\\x.exe }\n",
       {"kyt_mirc_script_worm"}},
      {"mirc look-alike: greets who joins",
       "[script]\nn0=on 1:JOIN:#help:/msg $nick Welcome to #help, read the topic\n", {}},
      {"mirc look-alike: sends a file on request, no join event",
       "[script]\nn0=on 1:TEXT:!notes:#:/dcc send $nick notes.txt\n", {}},
      // Batch files.
      {"batch: appends itself to every batch file",
       "@echo off\nrem inert\nfor %%f in (*.bat) do type %0 >> %%f\n", {"kyt_batch_self_copy"}},
      {"batch: copies itself over the batch files it finds",
       "@ECHO OFF\nFOR %%a IN (..\\*.BAT C:\\*.BAT) DO COPY /B %%a+%0 %%a >NUL\n", {"kyt_batch_self_copy"}},
      {"batch look-alike: copies a folder",
       "@echo off\nxcopy /e /i C:\\data D:\\backup\\data\ncopy \"%~dp0readme.txt\" D:\\backup\n", {}},
      {"batch look-alike: runs every batch file of a folder",
       "@echo off\ncd /d %~dp0\nfor %%f in (steps\\*.bat) do call %%f\necho done with %0\n", {}},
      // The test file.
      {"the antivirus test file", AntivirusTestFile(), {"kyt_antivirus_test_file"}},
      {"the antivirus test file with a line end", AntivirusTestFile() + "\r\n", {"kyt_antivirus_test_file"}},
      {"test file look-alike: quoted inside a text",
       "The test string is " + AntivirusTestFile() + " - do not send it by mail.\n", {}},
      {"empty", "", {}},
  };
  auto rules = OwnRules();
  ASSERT_NE(rules, nullptr);
  for (const Case& c : cases) EXPECT_EQ(Scan(*rules, c.text), c.expected) << c.name;
}

// Each rule's kyt_max_filesize, by rule name.
std::map<std::string, int64_t> SizeLimitsByRule(const ScanRules& rules) {
  // Filled by walking the compiled rules and the meta entries of each. A rule without the size
  // entry gets no place in the map, which the caller notices by comparing the map's size with the
  // number of rules.
  std::map<std::string, int64_t> limits;
  const YR_RULE* rule = nullptr;
  yr_rules_foreach(rules.rules(), rule) {
    const YR_META* meta = nullptr;
    yr_rule_metas_foreach(rule, meta) {
      if (std::string(meta->identifier) == ScanRules::kSizeLimitMeta) limits[rule->identifier] = meta->integer;
    }
  }
  return limits;
}

// Tests both sides of the limit for each rule: a marked snippet padded to exactly the limit must
// match, and the same text with one more byte must not. So the number in the meta and the size in
// the condition cannot drift apart unnoticed.
TEST(OwnScanRules, EachRuleMatchesUpToTheSizeItsMetaGivesAndNoFurther) {
  // kyt hands a file to YARA only when a rule's kyt_max_filesize admits it:
  // each rule must say the size its condition holds to.
  auto rules = OwnRules();
  ASSERT_NE(rules, nullptr);
  const std::map<std::string, int64_t> limits = SizeLimitsByRule(*rules);
  // Must come before the loop, which goes through the map and would silently pass over a rule that
  // has no limit.
  ASSERT_EQ(static_cast<int>(limits.size()), rules->RuleCount()) << "every rule gives its limit";
  // One matching snippet per rule, by rule name. A rule added to the rules file needs an entry
  // here, or the lookup in the loop ends the test.
  const std::map<std::string, std::string> marked = {
      {"kyt_vbs_self_copy",
       "Set f = CreateObject(\"Scripting.FileSystemObject\")\nme = WScript.ScriptFullName\n"
       "f.CopyFile me, f.GetSpecialFolder(1) & \"\\x.vbs\"\n"},
      {"kyt_word_macro_template_infector",
       "Sub AutoOpen()\n Set t = NormalTemplate.VBProject.VBComponents(1).CodeModule\n t.InsertLines 1, s\nEnd Sub\n"},
      {"kyt_mirc_script_worm", "/write script.ini n0=on 1:JOIN:#:{ /dcc send $nick x.exe }\n"},
      {"kyt_batch_self_copy", "for %%f in (*.bat) do type %0 >> %%f\n"},
      {"kyt_antivirus_test_file", AntivirusTestFile()},
  };
  int64_t largest = 0;
  for (const auto& [name, limit] : limits) {
    ASSERT_TRUE(marked.count(name)) << name;
    largest = std::max(largest, limit);
    std::string text = marked.at(name);
    // Were the snippet longer than the limit, the resize below would cut it and could remove a
    // marker.
    ASSERT_LE(static_cast<int64_t>(text.size()), limit) << name;
    // Spaces bring the text to the limit without touching the markers at its start. The rule for
    // the antivirus test file has to put up with this trailing space too.
    text.resize(static_cast<size_t>(limit), ' ');
    EXPECT_EQ(Scan(*rules, text), std::vector<std::string>{name}) << name << " at " << limit << " bytes";
    text.push_back(' ');
    // With the markers unchanged, the extra byte alone must stop the match.
    EXPECT_EQ(Scan(*rules, text), std::vector<std::string>{}) << name << " one byte over";
  }
  // The limit of the whole set must be the largest of the single ones. A smaller value would keep
  // files from the rule that admits the biggest.
  EXPECT_EQ(rules->SizeLimit(), static_cast<uint64_t>(largest));
}

TEST(OwnScanRules, EveryRuleHasADescription) {
  // One meta line per rule: the rules file has as many descriptions as rules.
  auto rules = OwnRules();
  ASSERT_NE(rules, nullptr);
  // The rules file is read as plain text here, and its descriptions are compared in number with
  // the compiled rules.
  std::FILE* file = std::fopen(KYT_SOURCE_DIR "/share/kyt/kyt.yar", "r");
  ASSERT_NE(file, nullptr);
  char line[512];
  int descriptions = 0;
  // The result of the comparison adds 0 or 1, so a line counts once at most. The count therefore
  // relies on each description standing on a line of its own.
  while (std::fgets(line, sizeof line, file) != nullptr)
    descriptions += std::string(line).find("description = \"") != std::string::npos;
  std::fclose(file);
  EXPECT_EQ(descriptions, rules->RuleCount());
}

}  // namespace
}  // namespace kyt
