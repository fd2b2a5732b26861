// Fuzzes the parameter store. The input is split at NUL bytes: the first
// piece is the environment value; a later piece that starts with 0x02 is a
// name to ask about (without that byte), every other piece a command-line
// argument (empty ones included). The store's check against kyt's option
// table is held against a plain reading of the tokens, every question is
// asked for those names and for the program's own option names, and what
// must always hold is checked.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/format.h"
#include "driver/option_table.h"
#include "kommando/parameter_store.h"

namespace kyt {
namespace {


void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "parameter_store_fuzz: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool IsOption(std::string_view token) { return !token.empty() && token[0] == '-'; }

// One token as the program was given it: its text, whether it came from the
// environment, and whether it is a path argument.
struct GivenToken {
  std::string text;
  bool from_environment = false;
  bool path = false;
};

// The name an option token carries: after its dashes, up to '=' or ':', and
// without a trailing '-' or '+' when it has no value.
std::string NameOf(std::string_view token) {
  const size_t dashes = token.find_first_not_of('-');
  std::string_view body = dashes == std::string_view::npos ? std::string_view() : token.substr(dashes);
  const size_t separator = body.find_first_of("=:");
  if (separator != std::string_view::npos) return std::string(body.substr(0, separator));
  if (body.size() > 1 && (body.back() == '-' || body.back() == '+')) body.remove_suffix(1);
  return std::string(body);
}

bool IsKytOption(std::string_view name) {
  for (const OptionSpec& option : KytOptions())
    if (option.name.size() == name.size() && UpCaseText(option.name) == UpCaseText(name)) return true;
  return false;
}

// The check against kyt's table, held against a plain reading: a token that
// names no option is always refused, and a store that passes answers every
// option within what the table allows.
void CheckAgainstTable(const ParameterStore& store, const std::vector<GivenToken>& given) {
  const std::optional<OptionRefusal> refusal = store.Check(KytOptions());
  bool unknown = false;
  for (const GivenToken& token : given)
    if (!token.path && !(token.text == "--" && !token.from_environment) && !IsKytOption(NameOf(token.text)))
      unknown = true;
  if (unknown && !refusal) Fail("a token that names no option passed", store.TokenString());
  if (refusal) {
    bool named = false;
    for (const GivenToken& token : given)
      named = named || (!token.path && token.text == refusal->token && token.from_environment == refusal->from_environment);
    if (!named) Fail("the refusal names no token given", refusal->token);
    if ((refusal->option == nullptr) != (refusal->reason == OptionRefusal::Reason::kUnknown))
      Fail("a refusal's option and its reason disagree", refusal->token);
    if (refusal->reason == OptionRefusal::Reason::kTwoValues && refusal->earlier_token.empty())
      Fail("two values without the first", refusal->token);
    return;
  }
  for (const OptionSpec& option : KytOptions()) {
    if (!store.Present(option.name)) continue;
    const bool number =
        option.value == OptionValue::kNumber || option.value == OptionValue::kRequiredNumber;
    const int32_t value = store.IntValue(option.name);
    if (number && (value < option.lowest || value > option.highest)) Fail("a number outside its range", option.name);
    if (number && std::trunc(store.RealValue(option.name)) != value) Fail("a number not held in 32 bits", option.name);
    const bool required =
        option.value == OptionValue::kRequiredText || option.value == OptionValue::kRequiredNumber;
    if (required && store.StrValue(option.name).empty()) Fail("a required value missing", option.name);
    if (option.value == OptionValue::kNone && !store.StrValue(option.name).empty())
      Fail("a switch with a value", option.name);
  }
}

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
    if (body.size() == name.size() + 1 && UpCaseText(body.substr(0, name.size())) == UpCaseText(name) &&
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

void CheckShape(const ParameterStore& store, const std::vector<GivenToken>& expected) {
  std::vector<std::string> expected_tokens;
  for (const GivenToken& token : expected) expected_tokens.push_back(token.text);
  if (store.Params() != static_cast<int>(expected_tokens.size())) Fail("token count", store.TokenString());
  std::string joined;
  int paths = 0;
  for (size_t i = 0; i < expected_tokens.size(); ++i) {
    if (store.Param(static_cast<int>(i) + 1) != expected_tokens[i]) Fail("token differs", expected_tokens[i]);
    if (!joined.empty()) joined += ' ';
    joined += expected_tokens[i];
    if (expected[i].path && store.Path(++paths) != expected_tokens[i]) Fail("path differs", expected_tokens[i]);
  }
  if (store.TokenString() != joined) Fail("token string", joined);
  if (store.Strings() != paths || store.Strings() > store.Params()) Fail("path count", joined);
  for (int n = 1; n <= store.Strings(); ++n)
    if (store.Path(n).empty()) Fail("path argument empty", "");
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
  for (const OptionSpec& option : KytOptions()) names.emplace_back(option.name);

  ParameterStore store = ParameterStore::FromSources(environment, arguments);
  std::vector<GivenToken> tokens;
  for (const std::string& token : EnvironmentTokens(environment)) tokens.push_back({token, true, !IsOption(token)});
  bool options_ended = false;
  for (const auto& argument : arguments) {
    if (argument.empty()) continue;
    const bool end_mark = !options_ended && argument == "--";
    tokens.push_back({argument, false, !end_mark && (options_ended || !IsOption(argument))});
    options_ended = options_ended || end_mark;
  }
  CheckShape(store, tokens);
  CheckAgainstTable(store, tokens);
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
      tokens.push_back({token, false, false});
    }
    // Only a plain name is answered: one that is not empty, begins with no
    // '-', and holds no value and no switch of its own.
    const bool plain = !name.empty() && name[0] != '-' && name.find_first_of("=:") == std::string::npos &&
                       !(name.size() > 1 && (name.back() == '-' || name.back() == '+'));
    if (plain && !store.Present(name) && !SwitchedOffSomewhere(store, name)) Fail("added option not present", name);
    AskAbout(store, name);
  }
  CheckShape(store, tokens);
  // The program adds only real tokens; an empty one would be a path of no name.
  for (const auto& argument : arguments) {
    if (argument.empty()) continue;
    store.AddToken(argument);
    tokens.push_back({argument, false, !IsOption(argument)});
  }
  CheckShape(store, tokens);
  for (const auto& name : names) AskAbout(store, name);
  return 0;
}
