#include "kommando/parameter_store.h"

#include <cmath>

#include "console/format.h"

namespace kyt {
namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return UpCaseText(text.substr(0, prefix.size())) == UpCaseText(prefix);
}

bool IsOption(std::string_view token) { return !token.empty() && token[0] == '-'; }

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
    if (i > start) store.tokens_.emplace_back(environment_value.substr(start, i - start));
  }
  for (const auto& argument : arguments)
    if (!argument.empty()) store.tokens_.push_back(argument);
  return store;
}

std::string_view ParameterStore::OptionBody(std::string_view token) {
  if (!IsOption(token)) return {};
  size_t dashes = token.find_first_not_of('-');
  return dashes == std::string_view::npos ? std::string_view() : token.substr(dashes);
}

bool ParameterStore::Present(std::string_view name) const {
  bool on = false;
  bool switched_off = false;
  bool forced_on = false;
  for (const auto& token : tokens_) {
    std::string_view body = OptionBody(token);
    if (body.empty() || !StartsWithIgnoreCase(body, name)) continue;
    on = true;
    if (body.size() > name.size()) {
      if (body[name.size()] == '-') switched_off = true;
      if (body[name.size()] == '+') forced_on = true;
    }
  }
  if (switched_off) on = false;
  if (forced_on) on = true;
  return on;
}

std::string ParameterStore::Param(int n) const {
  if (n < 1 || n > Params()) return "";
  return tokens_[static_cast<size_t>(n - 1)];
}

std::string ParameterStore::Path(int n) const {
  int found = 0;
  for (const auto& token : tokens_) {
    if (IsOption(token)) continue;
    if (++found == n) return token;
  }
  return "";
}

int ParameterStore::Strings() const {
  int count = 0;
  for (const auto& token : tokens_)
    if (!IsOption(token)) ++count;
  return count;
}

const std::string* ParameterStore::FirstOption(std::string_view name) const {
  for (const auto& token : tokens_) {
    std::string_view body = OptionBody(token);
    if (!body.empty() && StartsWithIgnoreCase(body, name)) return &token;
  }
  return nullptr;
}

std::string ParameterStore::ValueOf(std::string_view body) {
  size_t at = body.find('=');
  if (at == std::string_view::npos) at = body.find(':');
  if (at == std::string_view::npos || at == 0) return "";
  return std::string(body.substr(at + 1));
}

double ParameterStore::RealValue(std::string_view name) const {
  if (!Present(name)) return 0;
  const std::string* token = FirstOption(name);
  if (token == nullptr) return 0;
  std::string_view body = OptionBody(*token);
  size_t at = body.find('=');
  if (at == std::string_view::npos) at = body.find(':');
  // A bare option has no value: its own text is no number.
  std::string_view text = at == std::string_view::npos ? std::string_view(*token) : body.substr(at + 1);
  return ParseDecimal(text);
}

int32_t ParameterStore::IntValue(std::string_view name) const {
  double value = std::trunc(RealValue(name));
  if (!(value >= -2147483648.0 && value <= 2147483647.0)) return 0;
  return static_cast<int32_t>(value);
}

std::string ParameterStore::StrValue(std::string_view name) const {
  if (!Present(name)) return "";
  const std::string* token = FirstOption(name);
  return token == nullptr ? "" : ValueOf(OptionBody(*token));
}

void ParameterStore::AddOption(std::string_view name) {
  if (Present(name)) return;
  size_t equals = name.find('=');
  std::string_view option = name.substr(0, equals);
  std::string token(1, '-');
  token += UpCaseText(option);
  if (equals != std::string_view::npos) token += name.substr(equals);
  tokens_.push_back(token);
}

void ParameterStore::AddToken(std::string_view token) { tokens_.emplace_back(token); }

std::string ParameterStore::TokenString() const {
  std::string joined;
  for (const auto& token : tokens_) {
    if (!joined.empty()) joined += ' ';
    joined += token;
  }
  return joined;
}

}  // namespace kyt
