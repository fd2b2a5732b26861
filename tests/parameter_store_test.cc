/*
 * Checks how a ParameterStore reads options, values and paths from an environment string and a
 * list of command-line arguments. FromSources puts the environment's tokens before the arguments;
 * the query methods then answer from that single ordered list, which is why a value from the
 * environment wins over one typed later. Check compares the tokens with the table from KytOptions
 * and returns the first refusal, while AddOption and AddToken append to the store afterwards. The
 * queries never complain about a bad value, so the tests cover the lenient answers and the strict
 * check separately.
 */
#include "kommando/parameter_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/option_table.h"

namespace kyt {
namespace {

// One question asked of a store built from an environment value and a
// command line.
enum class Ask { kPresent, kIntValue, kRealValue, kStrValue, kPath, kParam };

// A row for the Questions test: the two sources, one question and the answer as text. The later
// tests declare a Case of their own, which hides this one inside them.
struct Case {
  const char* name;
  // Split at blanks and tabs, so one string can hold several tokens. The entries of arguments are
  // not split: "My Samples" stays one token.
  std::string environment;
  std::vector<std::string> arguments;
  Ask ask;
  std::string option;  // the option name, or the index for kPath and kParam
  std::string expected;
};

// Turns any answer into text, so that a single table can mix yes/no, number, text and index
// questions. The expected strings must therefore match the formatting used here.
std::string Answer(const ParameterStore& store, Ask ask, const std::string& option) {
  switch (ask) {
    case Ask::kPresent:
      return store.Present(option) ? "true" : "false";
    case Ask::kIntValue:
      return std::to_string(store.IntValue(option));
    case Ask::kRealValue: {
      char buffer[64];
      // %g drops trailing zeros, so 12.5 prints as "12.5" and 1e3 as "1000"; std::to_string would
      // add six decimals to a double.
      std::snprintf(buffer, sizeof buffer, "%g", store.RealValue(option));
      return buffer;
    }
    case Ask::kStrValue:
      return store.StrValue(option);
    case Ask::kPath:
      // Paths and parameters are asked for by index, counted from 1, so option has to hold a
      // number here; std::stoi throws on text that does not start with one.
      return store.Path(std::stoi(option));
    case Ask::kParam:
      return store.Param(std::stoi(option));
  }
  // Reached only if ask holds none of the enumerators. No row expects "?", so such a row would
  // fail.
  return "?";
}

// A token is an option if it starts with a dash, however many there are, and its whole name must
// match in any letter case. When one option appears in several forms, strength decides and not
// order: "+" beats "-", and "-" beats the bare name. So -Del- -Del stays off, while both -Del-
// -Del+ and -Del+ -Del- are on. A dash or plus inside a value is no switch, so -Log=x- leaves Log
// on.
TEST(ParameterStore, Questions) {
  // A value starts after the first "=" or ":", so -Log:a=b gives "a=b". Numbers are read as reals
  // and cut toward zero: 100.9 gives 100 and -3.9 gives -3. An absent, switched-off, malformed or
  // too large number gives 0, so IntValue alone cannot tell these apart. The first matching token
  // supplies the value, even a bare one: -Log before -Log=x.log yields "". A token with a switch
  // is passed over, so -Log+ before -Log=x yields "x".
  const Case cases[] = {
      // Options and path arguments.
      {"del answers Del", "", {"-del", "/Virus", "-All"}, Ask::kPresent, "Del", "true"},
      {"All answers ALL", "", {"-del", "/Virus", "-All"}, Ask::kPresent, "ALL", "true"},
      {"absent option", "", {"-del", "/Virus", "-All"}, Ask::kPresent, "Add", "false"},
      {"slash path is a path", "", {"-del", "/Virus", "-All"}, Ask::kPath, "1", "/Virus"},
      {"slash path is no option", "", {"/Virus"}, Ask::kPresent, "Virus", "false"},
      {"second path", "", {"a", "-x", "b"}, Ask::kPath, "2", "b"},
      {"path past the end", "", {"a", "-x", "b"}, Ask::kPath, "3", ""},
      {"path 0", "", {"a"}, Ask::kPath, "0", ""},
      {"param keeps case", "", {"-Del", "/My/Dir"}, Ask::kParam, "2", "/My/Dir"},
      {"param past the end", "", {"-Del"}, Ask::kParam, "2", ""},
      {"param 0", "", {"-Del"}, Ask::kParam, "0", ""},
      {"quoted argument keeps its blank", "", {"My Samples"}, Ask::kPath, "1", "My Samples"},
      {"dot is a path", "", {"."}, Ask::kPath, "1", "."},
      // Matching at the start of option tokens only.
      {"path holding -del", "", {"/data/no-delete"}, Ask::kPresent, "Del", "false"},
      {"relative path holding -del", "", {"no-delete"}, Ask::kPresent, "Del", "false"},
      {"value holding -del", "", {"-Base=/db/x-del.dat"}, Ask::kPresent, "Del", "false"},
      {"value holding -del-", "", {"-Del", "-Base=/db/x-del-.dat"}, Ask::kPresent, "Del", "true"},
      {"value holding -del+", "", {"-Del-", "-Base=/db/x-del+.dat"}, Ask::kPresent, "Del", "false"},
      {"path holding -HACKER", "", {"/A-HACKER"}, Ask::kPresent, "HACKER", "false"},
      {"option inside another option's name", "", {"-NoDel"}, Ask::kPresent, "Del", "false"},
      {"double dash", "", {"--help"}, Ask::kPresent, "help", "true"},
      {"double dash value", "", {"--Log=/x.log"}, Ask::kStrValue, "Log", "/x.log"},
      // Any number of leading dashes.
      {"triple dash", "", {"---help"}, Ask::kPresent, "help", "true"},
      {"many dashes, DELETE does not answer Del", "", {"-----DELETE"}, Ask::kPresent, "Del", "false"},
      {"many dashes switch off", "", {"-Del", "----Del-"}, Ask::kPresent, "Del", "false"},
      {"many dashes switch on", "", {"-Del-", "---Del+"}, Ask::kPresent, "Del", "true"},
      {"triple dash value", "", {"---Log=/x.log"}, Ask::kStrValue, "Log", "/x.log"},
      {"triple dash number", "", {"---Renumber=7"}, Ask::kIntValue, "Renumber", "7"},
      {"bare triple-dash number", "", {"---Renumber"}, Ask::kIntValue, "Renumber", "0"},
      {"dashes alone answer nothing", "", {"---", "-Del"}, Ask::kStrValue, "Del", ""},
      {"path holding ---del", "", {"/data/x---del"}, Ask::kPresent, "Del", "false"},
      {"value holding ---del", "", {"-Base=---del.dat"}, Ask::kPresent, "Del", "false"},
      {"triple-dash token is no path", "", {"---Del", "a"}, Ask::kPath, "1", "a"},
      {"FileShort does not answer File", "", {"-FileShort"}, Ask::kPresent, "File", "false"},
      {"FileShort answers FileShort", "", {"-FileShort"}, Ask::kPresent, "FileShort", "true"},
      {"File does not answer FileShort", "", {"-File"}, Ask::kPresent, "FileShort", "false"},
      {"DELETE does not answer Del", "", {"-DELETE"}, Ask::kPresent, "Del", "false"},
      {"Dell does not answer Del", "", {"-Dell"}, Ask::kPresent, "Del", "false"},
      {"Fiel does not answer File", "", {"-Fiel"}, Ask::kPresent, "File", "false"},
      {"Del does not answer Delete", "", {"-Del"}, Ask::kPresent, "Delete", "false"},
      {"any letter case", "", {"-dEl"}, Ask::kPresent, "DEL", "true"},
      {"Del Del- is off", "", {"-Del", "-Del-"}, Ask::kPresent, "Del", "false"},
      {"Del- Del is off", "", {"-Del-", "-Del"}, Ask::kPresent, "Del", "false"},
      {"Del- Del+ is on", "", {"-Del-", "-Del+"}, Ask::kPresent, "Del", "true"},
      {"Del+ Del- is on", "", {"-Del+", "-Del-"}, Ask::kPresent, "Del", "true"},
      {"environment Del, command line Del-", "-Del", {"-Del-"}, Ask::kPresent, "Del", "false"},
      {"FileShort- is FileShort off", "", {"-FileShort", "-FileShort-"}, Ask::kPresent, "FileShort", "false"},
      {"Del-x is no switch", "", {"-Del-x"}, Ask::kPresent, "Del", "false"},
      {"Log=x- is a value", "", {"-Log=x-"}, Ask::kStrValue, "Log", "x-"},
      {"Log=x- leaves Log on", "", {"-Log=x-"}, Ask::kPresent, "Log", "true"},
      // Numeric values.
      {"Renumber=100", "", {"-Renumber=100"}, Ask::kIntValue, "Renumber", "100"},
      {"Renumber=100.9", "", {"-Renumber=100.9"}, Ask::kIntValue, "Renumber", "100"},
      {"Renumber=-3.9", "", {"-Renumber=-3.9"}, Ask::kIntValue, "Renumber", "-3"},
      {"Renumber=abc", "", {"-Renumber=abc"}, Ask::kIntValue, "Renumber", "0"},
      {"Renumber:7", "", {"-Renumber:7"}, Ask::kIntValue, "Renumber", "7"},
      {"Renumber=", "", {"-Renumber="}, Ask::kIntValue, "Renumber", "0"},
      {"bare Renumber", "", {"-Renumber"}, Ask::kIntValue, "Renumber", "0"},
      {"Renumber=5x", "", {"-Renumber=5x"}, Ask::kIntValue, "Renumber", "0"},
      {"Renumber=12.5", "", {"-Renumber=12.5"}, Ask::kRealValue, "Renumber", "12.5"},
      {"Renumber=1e3", "", {"-Renumber=1e3"}, Ask::kRealValue, "Renumber", "1000"},
      {"Renumber too large", "", {"-Renumber=1e12"}, Ask::kIntValue, "Renumber", "0"},
      {"absent number", "", {"-Del"}, Ask::kIntValue, "Err", "0"},
      {"switched-off number", "", {"-Err=5", "-Err-"}, Ask::kIntValue, "Err", "0"},
      {"path before the option", "", {"/ERRORS", "-Err=5"}, Ask::kIntValue, "Err", "5"},
      {"relative path before the option", "", {"ERR9", "-Err=5"}, Ask::kIntValue, "Err", "5"},
      {"value holding the name", "", {"-Log=/err=3", "-Err=5"}, Ask::kIntValue, "Err", "5"},
      {"first matching option wins", "", {"-Err=5", "-Err=6"}, Ask::kIntValue, "Err", "5"},
      // Text values keep the user's case.
      {"Log value keeps case", "", {"-Log=/Tmp/Run.log"}, Ask::kStrValue, "Log", "/Tmp/Run.log"},
      {"Log:value", "", {"-Log:/Tmp/Run.log"}, Ask::kStrValue, "Log", "/Tmp/Run.log"},
      {"bare Log", "", {"-Log"}, Ask::kStrValue, "Log", ""},
      {"LogFile does not answer Log", "", {"-LogFile=x"}, Ask::kStrValue, "Log", ""},
      {"value after the first separator", "", {"-Log:a=b"}, Ask::kStrValue, "Log", "a=b"},
      {"value of the first token without a switch", "", {"-Log+", "-Log=x"}, Ask::kStrValue, "Log", "x"},
      {"value with a colon after =", "", {"-Base=a:b"}, Ask::kStrValue, "Base", "a:b"},
      {"absent value", "", {"-Del"}, Ask::kStrValue, "Log", ""},
      {"path holding the name", "", {"/LOG=x", "-Log=y"}, Ask::kStrValue, "Log", "y"},
      {"environment Log first", "-Log", {"-Log=x.log"}, Ask::kStrValue, "Log", ""},
      {"environment value first", "-Base=env.dat", {"-Base=cmd.dat"}, Ask::kStrValue, "Base", "env.dat"},
      // The environment value is split at runs of blanks and tabs.
      {"environment tokens", "  -Log \t\t-All  ", {"/x"}, Ask::kParam, "2", "-All"},
      {"environment tokens before arguments", "-All\t-Del", {"/x"}, Ask::kParam, "3", "/x"},
      {"path after a run of blanks", "-All   -Del", {"/x"}, Ask::kPath, "1", "/x"},
      // "--" on the command line ends the options.
      {"path after --", "", {"-Add", "--", "-Del"}, Ask::kPath, "1", "-Del"},
      {"option after -- is none", "", {"-Add", "--", "-Del"}, Ask::kPresent, "Del", "false"},
      {"second -- is a path", "", {"--", "--"}, Ask::kPath, "1", "--"},
      {"-- is a token", "", {"-Add", "--", "x"}, Ask::kParam, "2", "--"},
      {"option before --", "", {"-Add", "--", "x"}, Ask::kPresent, "Add", "true"},
  };
  for (const auto& c : cases) {
    // Tokens keep their order, environment first: "-All\t-Del" plus "/x" makes "/x" parameter 3
    // but path 1. Path counts only the tokens that are no options, Param counts them all, and both
    // give "" for index 0 or past the end. The first "--" among the arguments makes everything
    // after it a path, even "-Del" or a second "--".
    ParameterStore store = ParameterStore::FromSources(c.environment, c.arguments);
    EXPECT_EQ(Answer(store, c.ask, c.option), c.expected) << c.name;
  }
}

// Params counts every token and Strings only the paths. The "--" marker itself is a token but
// neither an option nor a path, so "--", "-x", "y" gives 3 parameters and 2 paths.
TEST(ParameterStore, Counts) {
  struct Case {
    const char* name;
    std::string environment;
    std::vector<std::string> arguments;
    int params;
    int strings;
    // The tokens joined by single blanks, without quotes. "My Samples" and "-x" become "My Samples
    // -x", so this text cannot be split back into the same tokens.
    std::string tokens;
  };
  // Empty pieces make no tokens, whether they come from a run of blanks in the environment or from
  // an empty argument. Indices and counts would otherwise shift.
  const Case cases[] = {
      {"nothing", "", {}, 0, 0, ""},
      {"blank environment", " \t  ", {}, 0, 0, ""},
      {"options and a path", "", {"-del", "/Virus", "-All"}, 3, 1, "-del /Virus -All"},
      {"environment first", "-Log  -All", {"-Del", "."}, 4, 1, "-Log -All -Del ."},
      {"empty argument dropped", "", {"", "a"}, 1, 1, "a"},
      {"blank inside an argument", "", {"My Samples", "-x"}, 2, 1, "My Samples -x"},
      {"double dash is an option", "", {"--help"}, 1, 0, "--help"},
      {"triple dash is an option", "", {"---help", "x"}, 2, 1, "---help x"},
      {"paths only", "", {"/a", "b", "..", "."}, 4, 4, "/a b .. ."},
      {"-- counts no path", "", {"--", "-x", "y"}, 3, 2, "-- -x y"},
  };
  for (const auto& c : cases) {
    ParameterStore store = ParameterStore::FromSources(c.environment, c.arguments);
    EXPECT_EQ(store.Params(), c.params) << c.name;
    EXPECT_EQ(store.Strings(), c.strings) << c.name;
    EXPECT_EQ(store.TokenString(), c.tokens) << c.name;
  }
}

// AddOption puts a dash before the option and upper-cases the name but not the value, since file
// names depend on their case: "Base=/tmp/kyt_0A1F.dat" becomes "-BASE=/tmp/kyt_0A1F.dat". An
// option that is already present is not added again. AddToken appends its text unchanged.
TEST(ParameterStore, Additions) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> options;  // given to AddOption in order
    std::vector<std::string> tokens;   // then given to AddToken in order
    std::string token_string;
    int params;
    int strings;
  };
  // Whether an option is added follows the same exact matching as Present: neither -DELETE nor the
  // path "/x-del" counts as Del. A switched-off option is not present either, so "-DEL" is
  // appended after "-Del-", where the bare form does not outweigh the switch.
  const Case cases[] = {
      {"option with a value keeps the value's case", {"-Quick"}, {"Base=/tmp/kyt_0A1F.dat"}, {},
       "-Quick -BASE=/tmp/kyt_0A1F.dat", 2, 0},
      {"option name upper-cased", {}, {"Dir"}, {}, "-DIR", 1, 0},
      {"present option adds nothing", {"-all"}, {"All"}, {}, "-all", 1, 0},
      {"another option's prefix does not count", {"-DELETE"}, {"Del"}, {}, "-DELETE -DEL", 2, 0},
      {"switched-off option is added", {"-Del-"}, {"Del"}, {}, "-Del- -DEL", 2, 0},
      {"path holding the name does not count", {"/x-del"}, {"Del"}, {}, "/x-del -DEL", 2, 1},
      {"dot token", {"-Quick"}, {}, {"."}, "-Quick .", 2, 1},
      {"token keeps case", {}, {}, {"/My Dir"}, "/My Dir", 1, 1},
      {"option token counts no path", {}, {}, {"-X"}, "-X", 1, 0},
      {"preset order", {"-Uniq"}, {"All", "Del", "Add"}, {"."}, "-Uniq -ALL -DEL -ADD .", 5, 1},
  };
  for (const auto& c : cases) {
    ParameterStore store = ParameterStore::FromSources("", c.arguments);
    // The options go in before the tokens, which the "preset order" row depends on: "." must
    // follow the three added options in the token string.
    for (const auto& option : c.options) store.AddOption(option);
    for (const auto& token : c.tokens) store.AddToken(token);
    EXPECT_EQ(store.TokenString(), c.token_string) << c.name;
    EXPECT_EQ(store.Params(), c.params) << c.name;
    EXPECT_EQ(store.Strings(), c.strings) << c.name;
  }
}

// What Check says of kyt's own options: "" when every token is taken,
// else the reason, the token and where it came from.
std::string Verdict(const std::string& environment, const std::vector<std::string>& arguments) {
  const ParameterStore store = ParameterStore::FromSources(environment, arguments);
  // Check returns no value when it accepts every token; otherwise it describes a single refusal,
  // even if several tokens are wrong.
  const std::optional<OptionRefusal> refusal = store.Check(KytOptions());
  if (!refusal) return "";
  // Indexed by the numeric value of the refusal's reason, so the texts must stay in the order of
  // that enum, and a new reason needs an entry here before its value is used as an index.
  static constexpr const char* kReasons[] = {"unknown", "takes no value", "value missing",
                                             "not a number", "out of range", "two values"};
  // The std::string in the middle is needed, because two char pointers cannot be added. The token
  // appears just as it was typed, dashes and case included.
  std::string verdict = kReasons[static_cast<int>(refusal->reason)] + std::string(" ") + refusal->token;
  // Filled when two tokens conflict: -Err=5 followed by -Err=6 reads "two values -Err=6 after
  // -Err=5", naming the later token first.
  if (!refusal->earlier_token.empty()) verdict += " after " + refusal->earlier_token;
  if (refusal->from_environment) verdict += " from the environment";
  return verdict;
}

// These inputs stop a run, although the lenient queries would still answer them: -Renumber=5x
// reads as 0 through IntValue but is refused here as not a number. Each expected text pins the
// reason, the exact token and the source, so an error can point to what the user wrote and whether
// it came from the environment.
TEST(ParameterStore, CheckRefusesWhatNoOptionTakes) {
  struct Case {
    const char* name;
    std::string environment;
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Options differ in what they demand. A bare -Err is fine but -Err= is not a number, whereas
  // -Base and -Base= both lack a value. Threads takes 1 to 64, so 0 and 65 probe just outside each
  // end, and -2147483649 lies one below the smallest 32-bit integer. A bare form also counts as a
  // value: -Err after -Err=5 conflicts. The name is compared without case or number of dashes, so
  // --BASE=b clashes with -Base=a.
  const Case cases[] = {
      // Tokens that name no option.
      {"misspelt File", "", {"-Del", "-Fiel", "coll"}, "unknown -Fiel"},
      {"prefix of nothing", "", {"-Dell"}, "unknown -Dell"},
      {"longer than Del", "", {"-DELETE"}, "unknown -DELETE"},
      {"a dash alone", "", {"-"}, "unknown -"},
      {"dashes alone", "", {"---"}, "unknown ---"},
      {"a value without a name", "", {"-=5"}, "unknown -=5"},
      {"two switches", "", {"-Del--"}, "unknown -Del--"},
      {"a switch with more after it", "", {"-Del-x"}, "unknown -Del-x"},
      {"unknown in the environment", "-Bogus", {"-Del"}, "unknown -Bogus from the environment"},
      {"-- in the environment", "--", {"x"}, "unknown -- from the environment"},
      // Values an option cannot take.
      {"a value on a switch", "", {"-Del=yes"}, "takes no value -Del=yes"},
      {"a value on help", "", {"-help:x"}, "takes no value -help:x"},
      {"Threads=0", "", {"-Threads=0"}, "out of range -Threads=0"},
      {"Threads=65", "", {"-Threads=65"}, "out of range -Threads=65"},
      {"Threads=abc", "", {"-Threads=abc"}, "not a number -Threads=abc"},
      {"bare Threads", "", {"-Threads"}, "value missing -Threads"},
      {"Threads+ without a value", "", {"-Threads+"}, "value missing -Threads+"},
      {"Err=x", "", {"-Err=x"}, "not a number -Err=x"},
      {"Err= with nothing", "", {"-Err="}, "not a number -Err="},
      {"Err beyond 32 bits", "", {"-Err=99999999999"}, "out of range -Err=99999999999"},
      {"Err below 32 bits", "", {"-Err=-2147483649"}, "out of range -Err=-2147483649"},
      {"Renumber=abc", "", {"-Renumber=abc"}, "not a number -Renumber=abc"},
      {"Renumber=5x", "", {"-Renumber=5x"}, "not a number -Renumber=5x"},
      {"Renumber=1e12", "", {"-Renumber=1e12"}, "out of range -Renumber=1e12"},
      {"bare Base", "", {"-Base"}, "value missing -Base"},
      {"Base= with nothing", "", {"-Base="}, "value missing -Base="},
      {"bare Exdir", "", {"-Exdir"}, "value missing -Exdir"},
      {"bare Json", "", {"-Json"}, "value missing -Json"},
      {"Json= with nothing", "", {"-Json="}, "value missing -Json="},
      {"bare Known", "", {"-Known"}, "value missing -Known"},
      {"Known: with nothing", "", {"-Known:"}, "value missing -Known:"},
      {"bare Export", "", {"-Export"}, "value missing -Export"},
      {"Export= with nothing", "", {"-Export="}, "value missing -Export="},
      {"bare Merge", "", {"-Merge"}, "value missing -Merge"},
      {"Merge+ without a value", "", {"-Merge+"}, "value missing -Merge+"},
      {"bad value in the environment", "-Threads=0", {}, "out of range -Threads=0 from the environment"},
      // Two values for one option from one source.
      {"two Err values", "", {"-Err=5", "-Err=6"}, "two values -Err=6 after -Err=5"},
      {"Err and a bare Err", "", {"-Err=5", "-Err"}, "two values -Err after -Err=5"},
      {"two Base values", "", {"-Base=a", "--BASE=b"}, "two values --BASE=b after -Base=a"},
      {"Log and a named Log", "", {"-Log", "-Log=x.log"}, "two values -Log=x.log after -Log"},
      {"two values in the environment", "-Base=a -Base=b", {}, "two values -Base=b after -Base=a from the environment"},
      {"the first refusal is told", "", {"-Fiel", "-Threads=0"}, "unknown -Fiel"},
  };
  // The last row holds two bad tokens, -Fiel and -Threads=0. Only the first in token order is
  // reported.
  for (const auto& c : cases) EXPECT_EQ(Verdict(c.environment, c.arguments), c.expected) << c.name;
}

// The counterpart to the refusals: each row must pass Check and then give the expected answer, so
// that the strict check does not reject a form the queries understand. The limits are probed from
// inside, with Threads at 1 and 64 and Err at 2147483647.
TEST(ParameterStore, CheckTakesTheAcceptedForms) {
  struct Case {
    const char* name;
    std::string environment;
    std::vector<std::string> arguments;
    Ask ask;
    std::string option;
    std::string expected;
  };
  // Repeats are accepted where nothing conflicts: -Err=5 and -Err=5.0 are the same number, -Err+
  // carries no value, and Exdir may take several. Values from different sources do not conflict
  // either; the environment's comes first and is the one returned. Switching an option off drops
  // its need for a value, so -Base- passes where -Base is refused. Text after "=" is not examined
  // as an option, so -Base=-Fiel is fine.
  const Case cases[] = {
      {"Err=300 keeps its value", "", {"-Err=300"}, Ask::kIntValue, "Err", "300"},
      {"Err=-1", "", {"-Err=-1"}, Ask::kIntValue, "Err", "-1"},
      {"bare Err", "", {"-Err"}, Ask::kIntValue, "Err", "0"},
      {"Err at the top of 32 bits", "", {"-Err=2147483647"}, Ask::kIntValue, "Err", "2147483647"},
      {"Renumber=12.5 truncates", "", {"-Renumber=12.5"}, Ask::kIntValue, "Renumber", "12"},
      {"Renumber:7", "", {"-Renumber:7"}, Ask::kIntValue, "Renumber", "7"},
      {"Renumber=1e3", "", {"-Renumber=1e3"}, Ask::kIntValue, "Renumber", "1000"},
      {"Threads=1", "", {"-Threads=1"}, Ask::kIntValue, "Threads", "1"},
      {"Threads=64", "", {"-Threads=64"}, Ask::kIntValue, "Threads", "64"},
      {"any case, many dashes", "", {"---tHrEaDs=3"}, Ask::kIntValue, "Threads", "3"},
      {"one value twice", "", {"-Err=5", "-Err=5.0"}, Ask::kIntValue, "Err", "5"},
      {"a value and a switch", "", {"-Err=5", "-Err+"}, Ask::kIntValue, "Err", "5"},
      {"two Exdir", "", {"-Exdir=a", "-Exdir=b"}, Ask::kStrValue, "Exdir", "a"},
      {"environment Log first", "-Log", {"-Log=x.log"}, Ask::kStrValue, "Log", ""},
      {"environment Base first", "-Base=env.dat", {"-Base=cmd.dat"}, Ask::kStrValue, "Base", "env.dat"},
      {"help page", "", {"-??"}, Ask::kPresent, "??", "true"},
      {"version", "", {"--version"}, Ask::kPresent, "Version", "true"},
      {"reserved ExFile", "", {"-ExFile=list"}, Ask::kPresent, "ExFile", "true"},
      {"bare Log, Scan, Err and Renumber keep their meaning", "", {"-Log", "-Scan", "-Err", "-Renumber"},
       Ask::kPresent, "Renumber", "true"},
      {"a switched-off Base needs no value", "", {"-Base-"}, Ask::kPresent, "Base", "false"},
      {"a path that begins with - after --", "", {"-Add", "--", "-Fiel"}, Ask::kPath, "1", "-Fiel"},
      {"a value that holds an option", "", {"-Base=-Fiel"}, Ask::kStrValue, "Base", "-Fiel"},
  };
  for (const auto& c : cases) {
    ParameterStore store = ParameterStore::FromSources(c.environment, c.arguments);
    // Verdict builds a store of its own from the same sources, so the check and the question below
    // are independent of each other.
    EXPECT_EQ(Verdict(c.environment, c.arguments), "") << c.name;
    EXPECT_EQ(Answer(store, c.ask, c.option), c.expected) << c.name;
  }
}

// StrValue stops at the first value, while StrValues collects them all in token order, environment
// first.
TEST(ParameterStore, StrValuesGivesEveryValue) {
  // Of the five tokens three hold a value, spelled with either separator and in either case.
  // -Exdir+ adds no empty entry, and "x" is a path.
  ParameterStore store = ParameterStore::FromSources("-Exdir=env", {"-Exdir=a", "--EXDIR:b", "-Exdir+", "x"});
  EXPECT_EQ(store.StrValues("Exdir"), (std::vector<std::string>{"env", "a", "b"}));
  // A switch turns off the whole option, including the values given before it, so the list is
  // empty and not "a", "b".
  const ParameterStore off = ParameterStore::FromSources("", {"-Exdir=a", "-Exdir=b", "-Exdir-"});
  EXPECT_TRUE(off.StrValues("Exdir").empty());
}

// The presets add their options after the check: they are never refused
// and never a conflict with the user's values.
TEST(ParameterStore, AddedOptionsAreNotChecked) {
  // Each token here could clash with an addition: -Base=mine with a second Base value, and -Del-
  // with an added Del.
  ParameterStore store = ParameterStore::FromSources("", {"-Quick", "-Base=mine", "-Del-"});
  store.AddToken(".");
  store.AddOption("Del");
  // Typed by the user, a second and different Base would be refused as two values. Coming from
  // AddOption it must pass Check.
  store.AddOption("Base=/tmp/kyt_0A1F.dat");
  EXPECT_FALSE(store.Check(KytOptions()).has_value());
  // "-Del-" outweighs the bare "-DEL" that AddOption appends, so the user's refusal of Del
  // survives the preset.
  EXPECT_FALSE(store.Present("Del"));
  EXPECT_EQ(store.StrValue("Base"), "mine");
}

// Guards the user's veto: AddOption sees that Del is not present and appends it, yet a bare option
// does not undo a "-" switch. Only the "+" form would.
TEST(ParameterStore, SwitchedOffOptionStaysOffAfterAddOption) {
  ParameterStore store = ParameterStore::FromSources("", {"-Quick", "-Del-"});
  store.AddOption("Del");
  EXPECT_FALSE(store.Present("Del"));
  // Shows that additions do take effect for an option the user has not mentioned, so the result
  // for Del comes from its switch and not from an AddOption that does nothing.
  store.AddOption("Add");
  EXPECT_TRUE(store.Present("Add"));
}

// The user's token is already in the store when the addition is made, and StrValue goes by the
// first match, so "mydb" is returned and not the temporary file.
TEST(ParameterStore, UserBaseWinsOverAddedBase) {
  ParameterStore store = ParameterStore::FromSources("", {"-Quick", "-Base=mydb"});
  store.AddOption("Base=/tmp/kyt_0A1F.dat");
  EXPECT_EQ(store.StrValue("Base"), "mydb");
}

}  // namespace
}  // namespace kyt
