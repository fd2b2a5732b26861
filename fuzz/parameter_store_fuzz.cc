// Fuzzes the parameter store. The input is split at NUL bytes: the first
// piece is the environment value; a later piece that starts with 0x02 is a
// name to ask about (without that byte), every other piece a command-line
// argument (empty ones included). Every question is then asked for those
// names and for the program's own option names, and what must always hold
// is checked.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/format.h"
#include "kommando/parameter_store.h"

namespace kyt {
namespace {

const char* const kOptionNames[] = {"Del",     "Add",   "All",    "File",  "FileShort", "FC",       "Dir",
                                    "JPG",     "Exdir", "Base",   "Log",   "Err",       "Renumber", "Random",
                                    "RenZelk", "RenPE", "Rename", "Quick", "Uniq",      "Keep",     "Info",
                                    "StdOut",  "?",     "??",     "help"};

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "parameter_store_fuzz: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool IsOption(std::string_view token) { return !token.empty() && token[0] == '-'; }

// The environment's tokens, split at runs of blanks and tabs.
std::vector<std::string> EnvironmentTokens(std::string_view value) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

// True when some option token switches the name off with a '-' right after it.
bool SwitchedOffSomewhere(const ParameterStore& store, std::string_view name) {
  for (int n = 1; n <= store.Params(); ++n) {
    const std::string token = store.Param(n);
    if (!IsOption(token)) continue;
    // An option's name follows all its leading dashes.
    const size_t dashes = token.find_first_not_of('-');
    if (dashes == std::string::npos) continue;
    std::string_view body = std::string_view(token).substr(dashes);
    if (body.size() > name.size() && UpCaseText(body.substr(0, name.size())) == UpCaseText(name) &&
        body[name.size()] == '-')
      return true;
  }
  return false;
}

// The questions the rest of the program asks, with what must hold of the answers.
void AskAbout(const ParameterStore& store, std::string_view name) {
  const bool present = store.Present(name);
  const std::string value = store.StrValue(name);
  const double real = store.RealValue(name);
  const int32_t integer = store.IntValue(name);
  if (!present && (!value.empty() || real != 0 || integer != 0)) Fail("an absent option has a value", name);
  if (std::isnan(real)) Fail("RealValue is not a number", name);
  const double truncated = std::trunc(real);
  if (truncated >= -2147483648.0 && truncated <= 2147483647.0) {
    if (integer != static_cast<int32_t>(truncated)) Fail("IntValue is not RealValue truncated", name);
  } else if (integer != 0) {
    Fail("IntValue of an out-of-range value", name);
  }
  if (store.Present(name) != present || store.StrValue(name) != value) Fail("questions not repeatable", name);
}

void CheckShape(const ParameterStore& store, const std::vector<std::string>& expected_tokens) {
  if (store.Params() != static_cast<int>(expected_tokens.size())) Fail("token count", store.TokenString());
  std::string joined;
  int paths = 0;
  for (size_t i = 0; i < expected_tokens.size(); ++i) {
    if (store.Param(static_cast<int>(i) + 1) != expected_tokens[i]) Fail("token differs", expected_tokens[i]);
    if (!joined.empty()) joined += ' ';
    joined += expected_tokens[i];
    if (!IsOption(expected_tokens[i]) && store.Path(++paths) != expected_tokens[i])
      Fail("path differs", expected_tokens[i]);
  }
  if (store.TokenString() != joined) Fail("token string", joined);
  if (store.Strings() != paths || store.Strings() > store.Params()) Fail("path count", joined);
  for (int n = 1; n <= store.Strings(); ++n) {
    const std::string path = store.Path(n);
    if (path.empty() || path[0] == '-') Fail("path argument empty or an option", path);
  }
  if (!store.Param(0).empty() || !store.Param(-1).empty() || !store.Param(store.Params() + 1).empty())
    Fail("a token outside the list", "");
  if (!store.Path(0).empty() || !store.Path(store.Strings() + 1).empty()) Fail("a path outside the list", "");
}

}  // namespace
}  // namespace kyt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyt;
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  const std::string environment = pieces[0];
  std::vector<std::string> arguments;
  std::vector<std::string> names;
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (!pieces[i].empty() && pieces[i][0] == '\x02') {
      names.push_back(pieces[i].substr(1));
    } else {
      arguments.push_back(pieces[i]);
    }
  }
  for (const char* name : kOptionNames) names.emplace_back(name);

  ParameterStore store = ParameterStore::FromSources(environment, arguments);
  std::vector<std::string> tokens = EnvironmentTokens(environment);
  for (const auto& argument : arguments)
    if (!argument.empty()) tokens.push_back(argument);
  CheckShape(store, tokens);
  for (const auto& name : names) AskAbout(store, name);

  // Adding options and tokens: the list grows at its end only, and an added
  // option answers its name unless a token switches that name off.
  for (const auto& name : names) {
    const std::string_view option = std::string_view(name).substr(0, name.find('='));
    const bool was_present = store.Present(name);
    store.AddOption(name);
    if (!was_present) {
      std::string token = "-" + UpCaseText(option);
      if (option.size() != name.size()) token += name.substr(option.size());
      tokens.push_back(token);
    }
    // A name that is empty or begins with '-' is no option name; "---X" reads as "X".
    if (!option.empty() && option[0] != '-' && !store.Present(name) && !SwitchedOffSomewhere(store, name))
      Fail("added option not present", name);
    AskAbout(store, name);
  }
  CheckShape(store, tokens);
  // The program adds only real tokens; an empty one would be a path of no name.
  for (const auto& argument : arguments) {
    if (argument.empty()) continue;
    store.AddToken(argument);
    tokens.push_back(argument);
  }
  CheckShape(store, tokens);
  for (const auto& name : names) AskAbout(store, name);
  return 0;
}
