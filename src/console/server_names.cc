/*
 * Recognizes PostgreSQL URIs by their scheme and strips or collects the passwords in them.
 * SchemeLength decides for the other functions whether a text is a URI at all. WithoutPassword and
 * PasswordsIn split a URI by the same rules, so a change to one needs the same change in the
 * other. HidePasswords finds URIs inside longer text and hands each to WithoutPassword.
 */
#include "console/server_names.h"

#include <algorithm>

namespace kyt {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

// The match is case-sensitive and at the start only; 0 means no scheme, so the result serves as
// both test and offset.
size_t SchemeLength(std::string_view text) {
  for (std::string_view scheme : kSchemes)
    if (text.substr(0, scheme.size()) == scheme) return scheme.size();
  return 0;
}

// The query without the value of its password parameter.
std::string QueryWithoutPassword(std::string_view query) {
  std::string shown;
  while (!query.empty()) {
    const size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    if (pair.substr(0, 9) == "password=") pair = "password=";
    shown += pair;
    if (end == std::string_view::npos) break;
    shown += '&';
    query.remove_prefix(end + 1);
  }
  return shown;
}

}  // namespace

bool IsServerName(std::string_view base) { return SchemeLength(base) > 0; }

// After the scheme, "ann:pw@host/db?password=x&a=1" becomes "ann@host/db?password=&a=1"; text
// without a scheme comes back unchanged.
std::string WithoutPassword(std::string_view uri) {
  const size_t scheme = SchemeLength(uri);
  if (scheme == 0) return std::string(uri);
  std::string shown(uri.substr(0, scheme));
  std::string_view rest = uri.substr(scheme);
  // As libpq reads it: user information ends at the first '@' before any '/'.
  const size_t at = rest.find_first_of("@/?");
  if (at != std::string_view::npos && rest[at] == '@') {
    std::string_view user_info = rest.substr(0, at);
    // Without a colon, find returns npos and substr keeps the whole user name.
    shown += user_info.substr(0, user_info.find(':'));
    shown += '@';
    rest.remove_prefix(at + 1);
  }
  const size_t question = rest.find('?');
  shown += rest.substr(0, question);
  if (question != std::string_view::npos) {
    shown += '?';
    shown += QueryWithoutPassword(rest.substr(question + 1));
  }
  return shown;
}

std::vector<std::string> PasswordsIn(std::string_view uri) {
  std::vector<std::string> passwords;
  const size_t scheme = SchemeLength(uri);
  if (scheme == 0) return passwords;
  std::string_view rest = uri.substr(scheme);
  const size_t at = rest.find_first_of("@/?");
  if (at != std::string_view::npos && rest[at] == '@') {
    const size_t colon = rest.substr(0, at).find(':');
    // An empty password, as in "ann:@host", adds no entry.
    if (colon != std::string_view::npos && colon + 1 < at) passwords.emplace_back(rest.substr(colon + 1, at - colon - 1));
  }
  const size_t question = rest.find('?');
  if (question == std::string_view::npos) return passwords;
  std::string_view query = rest.substr(question + 1);
  // A start equal to query.size() is still legal and gives an empty pair; end + 1 then passes the
  // size and ends the loop.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (pair.substr(0, 9) == "password=" && pair.size() > 9) passwords.emplace_back(pair.substr(9));
    start = end + 1;
  }
  return passwords;
}

std::string HidePasswords(std::string_view text) {
  std::string shown;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = std::string_view::npos;
    // npos is the largest size_t, so min picks the earliest scheme of either spelling and stays
    // npos only when neither is left.
    for (std::string_view scheme : kSchemes) next = std::min(next, text.find(scheme, at));
    if (next == std::string_view::npos) break;
    shown += text.substr(at, next - at);
    size_t end = text.find_first_of(" \t", next);
    if (end == std::string_view::npos) end = text.size();
    shown += WithoutPassword(text.substr(next, end - next));
    // The blank is copied with the next stretch; end lies past the scheme, so each pass moves
    // forward.
    at = end;
  }
  if (at < text.size()) shown += text.substr(at);
  return shown;
}

}  // namespace kyt
