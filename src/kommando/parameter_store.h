// The parameter store: every option and path argument of the run as a list
// of tokens, with the questions the rest of the program asks about them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyt {

// Options are tokens that begin with '-' ("--name" and "---name" work like
// "-name"); every other token is a path argument. An option name answers an
// option token whose name part (after all its leading dashes) begins with
// it, in any letter case: "-FileShort" answers "File", "-DELETE" answers
// "Del". A trailing '-' right after the name switches the option off
// ("-Del-"), a '+' on ("-Del+"), whatever else the tokens say. Path
// arguments and option values never answer an option name.
class ParameterStore {
 public:
  ParameterStore() = default;
  // Tokens of the environment variable (split at runs of blanks and tabs)
  // come before the command-line arguments (each one token, blanks kept;
  // empty arguments dropped).
  static ParameterStore FromSources(std::string_view environment_value,
                                    const std::vector<std::string>& arguments);

  bool Present(std::string_view name) const;
  // The n-th token (from 1), "" when there is none.
  std::string Param(int n) const;
  // The n-th path argument (from 1), "" when there is none.
  std::string Path(int n) const;
  // The numeric value after '=' (or ':') of the first option token that
  // answers the name; 0 when absent or not a number.
  double RealValue(std::string_view name) const;
  // RealValue truncated toward zero to 32 bits.
  int32_t IntValue(std::string_view name) const;
  // The text after the first '=' (or ':') of the first option token that
  // answers the name, in the user's case; "" when absent.
  std::string StrValue(std::string_view name) const;

  // Appends "-NAME" (the name upper-cased, a value after '=' kept as given)
  // unless the option is present already.
  void AddOption(std::string_view name);
  // Appends a token unchanged.
  void AddToken(std::string_view token);

  // Every token joined by single blanks.
  std::string TokenString() const;
  int Params() const { return static_cast<int>(tokens_.size()); }
  int Strings() const;

 private:
  // The name part of an option token (after all its leading dashes), or ""
  // for a path argument or a token of dashes alone.
  static std::string_view OptionBody(std::string_view token);
  // The first option token whose name part begins with the name, or null.
  const std::string* FirstOption(std::string_view name) const;
  static std::string ValueOf(std::string_view body);

  std::vector<std::string> tokens_;
};

}  // namespace kyt
