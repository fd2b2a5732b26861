#include "kommando/parameter_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyt {
namespace {

// One question asked of a store built from an environment value and a
// command line.
enum class Ask { kPresent, kIntValue, kRealValue, kStrValue, kPath, kParam };

struct Case {
  const char* name;
  std::string environment;
  std::vector<std::string> arguments;
  Ask ask;
  std::string option;  // the option name, or the index for kPath and kParam
  std::string expected;
};

std::string Answer(const ParameterStore& store, Ask ask, const std::string& option) {
  switch (ask) {
    case Ask::kPresent:
      return store.Present(option) ? "true" : "false";
    case Ask::kIntValue:
      return std::to_string(store.IntValue(option));
    case Ask::kRealValue: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%g", store.RealValue(option));
      return buffer;
    }
    case Ask::kStrValue:
      return store.StrValue(option);
    case Ask::kPath:
      return store.Path(std::stoi(option));
    case Ask::kParam:
      return store.Param(std::stoi(option));
  }
  return "?";
}

TEST(ParameterStore, Questions) {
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
      {"many dashes, DELETE answers Del", "", {"-----DELETE"}, Ask::kPresent, "Del", "true"},
      {"many dashes switch off", "", {"-Del", "----Del-"}, Ask::kPresent, "Del", "false"},
      {"many dashes switch on", "", {"-Del-", "---Del+"}, Ask::kPresent, "Del", "true"},
      {"triple dash value", "", {"---Log=/x.log"}, Ask::kStrValue, "Log", "/x.log"},
      {"triple dash number", "", {"---Renumber=7"}, Ask::kIntValue, "Renumber", "7"},
      {"bare triple-dash number", "", {"---Renumber"}, Ask::kIntValue, "Renumber", "0"},
      {"dashes alone answer nothing", "", {"---", "-Del"}, Ask::kStrValue, "Del", ""},
      {"path holding ---del", "", {"/data/x---del"}, Ask::kPresent, "Del", "false"},
      {"value holding ---del", "", {"-Base=---del.dat"}, Ask::kPresent, "Del", "false"},
      {"triple-dash token is no path", "", {"---Del", "a"}, Ask::kPath, "1", "a"},
      {"FileShort answers File", "", {"-FileShort"}, Ask::kPresent, "File", "true"},
      {"FileShort answers FileShort", "", {"-FileShort"}, Ask::kPresent, "FileShort", "true"},
      {"File does not answer FileShort", "", {"-File"}, Ask::kPresent, "FileShort", "false"},
      {"DELETE answers Del", "", {"-DELETE"}, Ask::kPresent, "Del", "true"},
      {"any letter case", "", {"-dEl"}, Ask::kPresent, "DEL", "true"},
      {"Del Del- is off", "", {"-Del", "-Del-"}, Ask::kPresent, "Del", "false"},
      {"Del- Del is off", "", {"-Del-", "-Del"}, Ask::kPresent, "Del", "false"},
      {"Del- Del+ is on", "", {"-Del-", "-Del+"}, Ask::kPresent, "Del", "true"},
      {"Del+ Del- is on", "", {"-Del+", "-Del-"}, Ask::kPresent, "Del", "true"},
      {"environment Del, command line Del-", "-Del", {"-Del-"}, Ask::kPresent, "Del", "false"},
      {"FileShort- leaves File on", "", {"-FileShort-"}, Ask::kPresent, "File", "true"},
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
      {"LogFile answers Log", "", {"-LogFile=x"}, Ask::kStrValue, "Log", "x"},
      {"value with a colon after =", "", {"-Base=a:b"}, Ask::kStrValue, "Base", "a:b"},
      {"absent value", "", {"-Del"}, Ask::kStrValue, "Log", ""},
      {"path holding the name", "", {"/LOG=x", "-Log=y"}, Ask::kStrValue, "Log", "y"},
      {"environment Log first", "-Log", {"-Log=x.log"}, Ask::kStrValue, "Log", ""},
      {"environment value first", "-Base=env.dat", {"-Base=cmd.dat"}, Ask::kStrValue, "Base", "env.dat"},
      // The environment value is split at runs of blanks and tabs.
      {"environment tokens", "  -Log \t\t-All  ", {"/x"}, Ask::kParam, "2", "-All"},
      {"environment tokens before arguments", "-All\t-Del", {"/x"}, Ask::kParam, "3", "/x"},
      {"path after a run of blanks", "-All   -Del", {"/x"}, Ask::kPath, "1", "/x"},
  };
  for (const auto& c : cases) {
    ParameterStore store = ParameterStore::FromSources(c.environment, c.arguments);
    EXPECT_EQ(Answer(store, c.ask, c.option), c.expected) << c.name;
  }
}

TEST(ParameterStore, Counts) {
  struct Case {
    const char* name;
    std::string environment;
    std::vector<std::string> arguments;
    int params;
    int strings;
    std::string tokens;
  };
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
  };
  for (const auto& c : cases) {
    ParameterStore store = ParameterStore::FromSources(c.environment, c.arguments);
    EXPECT_EQ(store.Params(), c.params) << c.name;
    EXPECT_EQ(store.Strings(), c.strings) << c.name;
    EXPECT_EQ(store.TokenString(), c.tokens) << c.name;
  }
}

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
  const Case cases[] = {
      {"option with a value keeps the value's case", {"-Quick"}, {"Base=/tmp/kyt_0A1F.dat"}, {},
       "-Quick -BASE=/tmp/kyt_0A1F.dat", 2, 0},
      {"option name upper-cased", {}, {"Dir"}, {}, "-DIR", 1, 0},
      {"present option adds nothing", {"-all"}, {"All"}, {}, "-all", 1, 0},
      {"prefix-matched option adds nothing", {"-DELETE"}, {"Del"}, {}, "-DELETE", 1, 0},
      {"switched-off option is added", {"-Del-"}, {"Del"}, {}, "-Del- -DEL", 2, 0},
      {"path holding the name does not count", {"/x-del"}, {"Del"}, {}, "/x-del -DEL", 2, 1},
      {"dot token", {"-Quick"}, {}, {"."}, "-Quick .", 2, 1},
      {"token keeps case", {}, {}, {"/My Dir"}, "/My Dir", 1, 1},
      {"option token counts no path", {}, {}, {"-X"}, "-X", 1, 0},
      {"preset order", {"-Uniq"}, {"All", "Del", "Add"}, {"."}, "-Uniq -ALL -DEL -ADD .", 5, 1},
  };
  for (const auto& c : cases) {
    ParameterStore store = ParameterStore::FromSources("", c.arguments);
    for (const auto& option : c.options) store.AddOption(option);
    for (const auto& token : c.tokens) store.AddToken(token);
    EXPECT_EQ(store.TokenString(), c.token_string) << c.name;
    EXPECT_EQ(store.Params(), c.params) << c.name;
    EXPECT_EQ(store.Strings(), c.strings) << c.name;
  }
}

TEST(ParameterStore, SwitchedOffOptionStaysOffAfterAddOption) {
  ParameterStore store = ParameterStore::FromSources("", {"-Quick", "-Del-"});
  store.AddOption("Del");
  EXPECT_FALSE(store.Present("Del"));
  store.AddOption("Add");
  EXPECT_TRUE(store.Present("Add"));
}

TEST(ParameterStore, UserBaseWinsOverAddedBase) {
  ParameterStore store = ParameterStore::FromSources("", {"-Quick", "-Base=mydb"});
  store.AddOption("Base=/tmp/kyt_0A1F.dat");
  EXPECT_EQ(store.StrValue("Base"), "mydb");
}

}  // namespace
}  // namespace kyt
