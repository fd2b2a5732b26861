/*
 * Turns the environment value and the command line into one ordered list of tokens, then answers
 * questions about options by scanning that list. Nothing is indexed or cached: each query takes
 * the tokens apart again through PartsOf and compares names without regard to case, so tokens
 * appended later count at once. Order carries meaning, since the environment's tokens stand first
 * and the first valued token wins. Check tests the tokens against an option table, while the value
 * getters convert without it and answer zero or empty text when nothing fits.
 */
#include "kommando/parameter_store.h"

#include <cmath>
#include <map>

#include "console/format.h"

namespace kyt {
namespace {

// The lengths are compared first, so names of different length are settled without any case
// conversion.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && UpCaseText(a) == UpCaseText(b);
}

bool StartsWithDash(std::string_view token) { return !token.empty() && token[0] == '-'; }

const OptionSpec* FindOption(std::span<const OptionSpec> options, std::string_view name) {
  for (const OptionSpec& option : options)
    if (SameName(option.name, name)) return &option;
  return nullptr;
}

bool IsNumber(OptionValue value) { return value == OptionValue::kNumber || value == OptionValue::kRequiredNumber; }

bool IsRequired(OptionValue value) {
  return value == OptionValue::kRequiredText || value == OptionValue::kRequiredNumber;
}

// A number value truncated toward zero, or why it cannot be had.
std::optional<OptionRefusal::Reason> NumberRefusal(std::string_view text, const OptionSpec& option,
                                                   int64_t* number) {
  const std::optional<double> value = DecimalValue(text);
  if (!value) return OptionRefusal::Reason::kNotANumber;
  const double truncated = std::trunc(*value);
  // The range is tested while the value is still a double, because casting one that int64_t cannot
  // hold is undefined. The negated form also refuses NaN, for which every comparison is false.
  // With a lowest of 1, "1.9" passes as 1 and "0.9" is refused as 0.
  if (!(truncated >= static_cast<double>(option.lowest) && truncated <= static_cast<double>(option.highest)))
    return OptionRefusal::Reason::kOutOfRange;
  *number = static_cast<int64_t>(truncated);
  return std::nullopt;
}

}  // namespace

ParameterStore ParameterStore::FromSources(std::string_view environment_value,
                                           const std::vector<std::string>& arguments) {
  ParameterStore store;
  size_t i = 0;
  while (i < environment_value.size()) {
    while (i < environment_value.size() && (environment_value[i] == ' ' || environment_value[i] == '\t'))
      ++i;
    size_t start = i;
    while (i < environment_value.size() && environment_value[i] != ' ' && environment_value[i] != '\t')
      ++i;
    // Blanks at the end of the value leave start equal to i, so no empty token is stored.
    if (i > start) {
      std::string text(environment_value.substr(start, i - start));
      const bool path = !StartsWithDash(text);
      store.tokens_.push_back({std::move(text), Source::kEnvironment, path});
    }
  }
  bool options_ended = false;
  for (const auto& argument : arguments) {
    if (argument.empty()) continue;
    if (!options_ended && argument == "--") {
      options_ended = true;
      // The mark stays in the list, so Param, Params and TokenString still show it, while its
      // flags keep it out of the option and path queries.
      store.tokens_.push_back({argument, Source::kCommandLine, false, true});
      continue;
    }
    store.tokens_.push_back({argument, Source::kCommandLine, options_ended || !StartsWithDash(argument)});
  }
  return store;
}

// The returned views point into the token's own text, so they hold only as long as that token is
// alive and unchanged.
std::optional<ParameterStore::OptionParts> ParameterStore::PartsOf(const Token& token) {
  if (token.path || token.end_mark) return std::nullopt;
  std::string_view body(token.text);
  const size_t dashes = body.find_first_not_of('-');
  body = dashes == std::string_view::npos ? std::string_view() : body.substr(dashes);
  OptionParts parts;
  // The separator is looked for before a trailing switch, so a value may end in '-' or '+':
  // "-Log=a-" has the value "a-" and no switch. Only the first separator splits: "-Log=c:d" gives
  // "c:d".
  const size_t separator = body.find_first_of("=:");
  if (separator != std::string_view::npos) {
    parts.name = body.substr(0, separator);
    parts.has_value = true;
    parts.value = body.substr(separator + 1);
    return parts;
  }
  parts.name = body;
  // A body of one character is kept as a name, so "-+" is an option called "+" and not a nameless
  // switch.
  if (body.size() > 1 && (body.back() == '-' || body.back() == '+')) {
    parts.switched = body.back();
    parts.name.remove_suffix(1);
  }
  return parts;
}

std::optional<OptionRefusal> ParameterStore::Check(std::span<const OptionSpec> options) const {
  // The value each one-value option was first given, per source.
  std::map<std::pair<Source, const OptionSpec*>, std::pair<std::string, const Token*>> first_values;
  for (const Token& token : tokens_) {
    if (token.source == Source::kAdded) continue;
    const std::optional<OptionParts> parts = PartsOf(token);
    if (!parts) continue;
    OptionRefusal refusal;
    refusal.token = token.text;
    refusal.from_environment = token.source == Source::kEnvironment;
    refusal.option = FindOption(options, parts->name);
    // The reason is still its default, kUnknown, so the refusal can go back as it stands.
    if (refusal.option == nullptr) return refusal;
    const OptionValue kind = refusal.option->value;
    if (parts->switched != 0) {
      // Switched on, an option that needs a value must have one elsewhere.
      if (parts->switched == '+' && IsRequired(kind) && FirstValued(parts->name) == nullptr) {
        refusal.reason = OptionRefusal::Reason::kValueMissing;
        return refusal;
      }
      // A switch carries no value, so it takes no part in the search for two differing values.
      continue;
    }
    std::string value(parts->value);
    if (parts->has_value && kind == OptionValue::kNone) {
      refusal.reason = OptionRefusal::Reason::kTakesNoValue;
      return refusal;
    }
    // This comes before the number is read, so "-Threads=" is reported as a missing value and not
    // as a bad number.
    if (IsRequired(kind) && value.empty()) {
      refusal.reason = OptionRefusal::Reason::kValueMissing;
      return refusal;
    }
    if (IsNumber(kind)) {
      int64_t number = 0;
      if (parts->has_value) {
        if (std::optional<OptionRefusal::Reason> reason = NumberRefusal(value, *refusal.option, &number)) {
          refusal.reason = *reason;
          return refusal;
        }
      }
      value = std::to_string(number);  // 5 and 5.0 are one value; a bare option is 0
    }
    if (kind == OptionValue::kNone || refusal.option->repeatable) continue;
    // try_emplace keeps the first value and never overwrites it, so each later one is compared
    // with the first. "-Threads=4 -Threads=4.0" passes, as both became "4"; a following
    // "-Threads=5" is refused with "-Threads=4" as the earlier token. Text values are compared
    // exactly, letter case included.
    const auto [first, inserted] =
        first_values.try_emplace({token.source, refusal.option}, value, &token);
    if (!inserted && first->second.first != value) {
      refusal.reason = OptionRefusal::Reason::kTwoValues;
      refusal.earlier_token = first->second.second->text;
      return refusal;
    }
  }
  return std::nullopt;
}

bool ParameterStore::Present(std::string_view name) const {
  bool on = false;
  bool switched_off = false;
  bool forced_on = false;
  for (const auto& token : tokens_) {
    const std::optional<OptionParts> parts = PartsOf(token);
    if (!parts || !SameName(parts->name, name)) continue;
    on = true;
    if (parts->switched == '-') switched_off = true;
    if (parts->switched == '+') forced_on = true;
  }
  // The switches are weighed after the whole scan, so their order does not matter: '-' beats a
  // plain token, and '+' beats both. "-Del+ -Del-" is therefore on.
  if (switched_off) on = false;
  if (forced_on) on = true;
  return on;
}

std::string ParameterStore::Param(int n) const {
  if (n < 1 || n > Params()) return "";
  return tokens_[static_cast<size_t>(n - 1)].text;
}

std::string ParameterStore::Path(int n) const {
  int found = 0;
  for (const auto& token : tokens_) {
    if (!token.path) continue;
    // Counting starts at 1, so an n of zero or less matches nothing and gives "".
    if (++found == n) return token.text;
  }
  return "";
}

int ParameterStore::Strings() const {
  int count = 0;
  for (const auto& token : tokens_)
    if (token.path) ++count;
  return count;
}

// A bare option counts as valued, with an empty value, so "-Log -Log=x" yields the first token.
// The pointer leads into tokens_ and may dangle once a token is appended.
const ParameterStore::Token* ParameterStore::FirstValued(std::string_view name) const {
  for (const auto& token : tokens_) {
    const std::optional<OptionParts> parts = PartsOf(token);
    if (parts && parts->switched == 0 && SameName(parts->name, name)) return &token;
  }
  return nullptr;
}

double ParameterStore::RealValue(std::string_view name) const {
  // An option switched off loses its value too: "-Err=5 -Err-" gives 0.
  if (!Present(name)) return 0;
  const Token* token = FirstValued(name);
  return token == nullptr ? 0 : ParseDecimal(PartsOf(*token)->value);
}

int32_t ParameterStore::IntValue(std::string_view name) const {
  double value = std::trunc(RealValue(name));
  // Tested before the cast, which would be undefined outside 32 bits. "2.9" gives 2, "-2.9" gives
  // -2, and "3e9" gives 0.
  if (!(value >= -2147483648.0 && value <= 2147483647.0)) return 0;
  return static_cast<int32_t>(value);
}

std::string ParameterStore::StrValue(std::string_view name) const {
  if (!Present(name)) return "";
  const Token* token = FirstValued(name);
  return token == nullptr ? "" : std::string(PartsOf(*token)->value);
}

std::vector<std::string> ParameterStore::StrValues(std::string_view name) const {
  std::vector<std::string> values;
  if (!Present(name)) return values;
  for (const auto& token : tokens_) {
    const std::optional<OptionParts> parts = PartsOf(token);
    if (parts && parts->switched == 0 && SameName(parts->name, name) && !parts->value.empty())
      values.emplace_back(parts->value);
  }
  return values;
}

void ParameterStore::AddOption(std::string_view name) {
  if (Present(name)) return;
  size_t equals = name.find('=');
  // Without '=' the position is npos, and substr then takes the whole name. "log=x.log" is stored
  // as "-LOG=x.log".
  std::string_view option = name.substr(0, equals);
  std::string token(1, '-');
  token += UpCaseText(option);
  if (equals != std::string_view::npos) token += name.substr(equals);
  // Being last in the list, an added value does not displace one that FirstValued already finds.
  tokens_.push_back({token, Source::kAdded, false});
}

void ParameterStore::AddToken(std::string_view token) {
  tokens_.push_back({std::string(token), Source::kAdded, !StartsWithDash(token)});
}

std::string ParameterStore::TokenString() const {
  std::string joined;
  for (const auto& token : tokens_) {
    if (!joined.empty()) joined += ' ';
    joined += token.text;
  }
  return joined;
}

}  // namespace kyt
