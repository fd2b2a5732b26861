// The parameter store: every option and path argument of the run as a list
// of tokens, with the questions the rest of the program asks about them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyt {

// What value an option takes.
enum class OptionValue {
  kNone,            // a switch: "-Del"
  kText,            // "-Log" or "-Log=FILE"
  kRequiredText,    // "-Base=FILE" only
  kNumber,          // "-Err" (0) or "-Err=N"
  kRequiredNumber,  // "-Threads=N" only
};

// One option that a program takes. A number is read as a decimal number
// (fraction and exponent allowed) truncated toward zero, and must then lie
// from `lowest` to `highest`.
struct OptionSpec {
  std::string_view name;
  OptionValue value = OptionValue::kNone;
  int64_t lowest = INT32_MIN;
  int64_t highest = INT32_MAX;
  bool repeatable = false;  // every value counts, so two values are no conflict
};

// Why a token was refused by ParameterStore::Check.
struct OptionRefusal {
  enum class Reason {
    kUnknown,        // the token names no option
    kTakesNoValue,   // a value on a switch
    kValueMissing,   // no value (or an empty one) where one is needed
    kNotANumber,
    kOutOfRange,
    kTwoValues,      // a second, different value for a one-value option
  };
  Reason reason = Reason::kUnknown;
  std::string token;                  // the token refused, as given
  std::string earlier_token;          // kTwoValues: the token of the first value
  const OptionSpec* option = nullptr; // the option the token names; null for kUnknown
  bool from_environment = false;      // the token came from the environment variable
};

// Options are tokens that begin with '-' ("--name" and "---name" work like
// "-name"); every other token is a path argument, and so is every
// command-line token after the token "--", which ends the options. An
// option token is the option's name, in any letter case, then either a
// value after '=' or ':' ("-Log=x.log", "-Log:x.log") or a trailing '-'
// that switches the option off ("-Del-") or '+' that switches it on
// ("-Del+"), whatever else the tokens say. A name answers only the tokens
// that carry exactly that name: "-DELETE" does not answer "Del", nor
// "-FileShort" "File". Path arguments and option values never answer an
// option name.
class ParameterStore {
 public:
  ParameterStore() = default;
  // Tokens of the environment variable (split at runs of blanks and tabs)
  // come before the command-line arguments (each one token, blanks kept;
  // empty arguments dropped).
  static ParameterStore FromSources(std::string_view environment_value,
                                    const std::vector<std::string>& arguments);

  // The first token of the environment variable or the command line that
  // the options do not allow, nothing when all are sound: a token that
  // names none of them, a value the option cannot take, a required value
  // missing, or two different values for a one-value option from the same
  // source (the environment's first value standing before the command
  // line's is no conflict: the first one wins). Tokens added by AddOption
  // and AddToken are the program's own and are not checked.
  std::optional<OptionRefusal> Check(std::span<const OptionSpec> options) const;

  bool Present(std::string_view name) const;
  // The n-th token (from 1), "" when there is none.
  std::string Param(int n) const;
  // The n-th path argument (from 1), "" when there is none.
  std::string Path(int n) const;
  // The numeric value after '=' (or ':') of the first option token that
  // answers the name; 0 when absent or not a number.
  double RealValue(std::string_view name) const;
  // RealValue truncated toward zero to 32 bits (0 outside them).
  int32_t IntValue(std::string_view name) const;
  // The text after the first '=' or ':' of the first option token that
  // answers the name, in the user's case; "" when absent.
  std::string StrValue(std::string_view name) const;
  // Every non-empty value of the option tokens that answer the name, in
  // their order; none when the option is not present.
  std::vector<std::string> StrValues(std::string_view name) const;

  // Appends "-NAME" (the name upper-cased, a value after '=' kept as given)
  // unless the option is present already.
  void AddOption(std::string_view name);
  // Appends a token unchanged: an option when it begins with '-', else a
  // path argument.
  void AddToken(std::string_view token);

  // Every token joined by single blanks.
  std::string TokenString() const;
  int Params() const { return static_cast<int>(tokens_.size()); }
  int Strings() const;

 private:
  enum class Source { kEnvironment, kCommandLine, kAdded };
  struct Token {
    std::string text;
    Source source;
    bool path;              // a path argument
    bool end_mark = false;  // the command line's "--", neither option nor path
  };
  // An option token taken apart.
  struct OptionParts {
    std::string_view name;
    char switched = 0;  // '-' or '+' after the name, else 0
    bool has_value = false;
    std::string_view value;
  };
  // The parts of an option token, nothing for a path argument or the end
  // mark "--".
  static std::optional<OptionParts> PartsOf(const Token& token);
  // The first option token with the name that carries no switch, or null.
  const Token* FirstValued(std::string_view name) const;

  std::vector<Token> tokens_;
};

}  // namespace kyt
