#include "engine/server_names.h"

#include <algorithm>

namespace kyt {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

// The keywords whose values are secrets.
constexpr std::string_view kSecretKeywords[] = {"password", "sslpassword", "oauth_client_secret"};

// The keywords libpq takes as URI parameters (those of libpq 15 to 17, and
// "ssl", which it takes as sslmode). A piece after a password parameter
// that names none of them is refused by libpq, and is the rest of the
// password.
constexpr std::string_view kKeywords[] = {
    "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "channel_binding", "connect_timeout",
    "client_encoding", "options", "application_name", "fallback_application_name", "keepalives",
    "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout", "replication",
    "gssencmode", "sslmode", "requiressl", "sslcompression", "sslcert", "sslkey", "sslpassword", "sslrootcert",
    "sslcrl", "sslcrldir", "sslsni", "requirepeer", "ssl_min_protocol_version", "ssl_max_protocol_version",
    "krbsrvname", "gsslib", "gssdelegation", "service", "target_session_attrs", "require_auth", "sslcertmode",
    "load_balance_hosts", "sslnegotiation", "ssl"};

// A password in a connection text: the display leaves out [cut, end) (the
// ':' before a password in the user information included), the password
// as written is [begin, end), and `value` is what libpq reads of it.
struct Secret {
  size_t cut;
  size_t begin;
  size_t end;
  std::string value;
};

size_t SchemeLength(std::string_view text) {
  for (std::string_view scheme : kSchemes)
    if (text.substr(0, scheme.size()) == scheme) return scheme.size();
  return 0;
}

template <size_t N>
bool IsOneOf(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its %XX escapes decoded as libpq decodes them (a '%' that
// starts no escape stays as it is: libpq refuses such a URI anyway).
std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && HexValue(text[at + 1]) >= 0 && HexValue(text[at + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]));
      at += 2;
    } else {
      decoded += text[at];
    }
  }
  return decoded;
}

// The password parameters of the query that starts at `begin`: each value
// runs up to the next '&', and over the pieces after it that libpq refuses
// (no '=', or a keyword it does not know).
void AddQuerySecrets(std::string_view uri, size_t begin, std::vector<Secret>* secrets) {
  bool in_password = false;
  for (size_t at = begin; at <= uri.size();) {
    size_t end = uri.find('&', at);
    if (end == std::string_view::npos) end = uri.size();
    const std::string_view piece = uri.substr(at, end - at);
    const size_t equals = piece.find('=');
    const std::string keyword = PercentDecoded(piece.substr(0, equals));
    if (equals != std::string_view::npos && IsOneOf(keyword, kSecretKeywords)) {
      secrets->push_back({at + equals + 1, at + equals + 1, end, ""});
      in_password = true;
    } else if (in_password && (equals == std::string_view::npos || !IsOneOf(keyword, kKeywords))) {
      secrets->back().end = end;
    } else {
      in_password = false;
    }
    at = end + 1;
  }
}

void AddUriSecrets(std::string_view uri, std::vector<Secret>* secrets) {
  const size_t start = SchemeLength(uri);
  size_t rest = start;
  // As libpq reads it: the user information ends at the first '@' before
  // any '/', whatever it holds ('?', '&' and ':' included).
  const size_t user_end = uri.find_first_of("@/", start);
  if (user_end != std::string_view::npos && uri[user_end] == '@') {
    rest = user_end + 1;
    const size_t colon = uri.find(':', start);
    if (colon < user_end) {
      size_t end = user_end;
      // libpq ends the password at its first raw '@' and takes what follows
      // up to the last '@' of the host part (up to '/' or '?') as part of
      // the host name, which no host name holds (a leading '@' names an
      // abstract socket): the password's rest.
      const size_t host = rest < uri.size() && uri[rest] == '@' ? rest + 1 : rest;
      const size_t host_end = std::min(uri.find_first_of("/?", host), uri.size());
      const size_t last_at = uri.substr(0, host_end).rfind('@');
      if (last_at != std::string_view::npos && last_at >= host) {
        end = last_at;
        rest = last_at + 1;
      }
      secrets->push_back({colon, colon + 1, end, ""});
    }
  }
  const size_t question = uri.find('?', rest);
  if (question != std::string_view::npos) AddQuerySecrets(uri, question + 1, secrets);
  // A '?' that libpq took into the user information (no '/' came before
  // the '@'): a password parameter written after it is a password still.
  const size_t first_question = uri.find('?', start);
  if (first_question < rest) AddQuerySecrets(uri, first_question + 1, secrets);
  for (Secret& secret : *secrets) secret.value = PercentDecoded(uri.substr(secret.begin, secret.end - secret.begin));
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// libpq's keyword=value form: blanks between settings and around '=', a
// value in single quotes or up to the next blank, '\' escaping the next
// character in both.
void AddConninfoSecrets(std::string_view text, std::vector<Secret>* secrets) {
  size_t at = 0;
  auto skip_blanks = [&] {
    while (at < text.size() && IsBlank(text[at])) ++at;
  };
  while (true) {
    skip_blanks();
    if (at >= text.size()) return;
    const size_t name_begin = at;
    while (at < text.size() && text[at] != '=' && !IsBlank(text[at])) ++at;
    const std::string_view name = text.substr(name_begin, at - name_begin);
    skip_blanks();
    if (at >= text.size() || text[at] != '=') return;  // libpq refuses the rest
    ++at;
    skip_blanks();
    const size_t value_begin = at;
    std::string value;
    const bool quoted = at < text.size() && text[at] == '\'';
    if (quoted) ++at;
    while (at < text.size()) {
      const char c = text[at];
      if (quoted ? c == '\'' : IsBlank(c)) {
        if (quoted) ++at;
        break;
      }
      if (c == '\\' && at + 1 < text.size()) ++at;
      value += text[at++];
    }
    if (IsOneOf(name, kSecretKeywords)) secrets->push_back({value_begin, value_begin, at, value});
  }
}

std::vector<Secret> SecretsOf(std::string_view connection) {
  std::vector<Secret> secrets;
  if (IsServerName(connection)) {
    AddUriSecrets(connection, &secrets);
  } else if (connection.find('=') != std::string_view::npos) {
    AddConninfoSecrets(connection, &secrets);
  }
  std::sort(secrets.begin(), secrets.end(), [](const Secret& a, const Secret& b) { return a.cut < b.cut; });
  return secrets;
}

// The pieces of `written` between the characters that libpq may split a
// password at ('@' and '&'), with their decoded forms, and the part before
// the '=' of a piece that libpq takes for a parameter (its refusal quotes
// that keyword).
void AddPieces(std::string_view written, std::vector<std::string>* pieces) {
  for (size_t at = 0; at <= written.size();) {
    size_t end = written.find_first_of("@&", at);
    if (end == std::string_view::npos) end = written.size();
    if (end == written.size() && at == 0) return;  // no split: the whole is there already
    const std::string_view piece = written.substr(at, end - at);
    pieces->emplace_back(piece);
    pieces->push_back(PercentDecoded(piece));
    if (piece.find('=') != std::string_view::npos) pieces->push_back(PercentDecoded(piece.substr(0, piece.find('='))));
    at = end + 1;
  }
}

}  // namespace

bool IsServerName(std::string_view base) { return SchemeLength(base) > 0; }

std::string WithoutPassword(std::string_view connection) {
  std::string shown;
  size_t at = 0;
  for (const Secret& secret : SecretsOf(connection)) {
    if (secret.cut > at) shown += connection.substr(at, secret.cut - at);
    at = std::max(at, secret.end);
  }
  if (at < connection.size()) shown += connection.substr(at);
  return shown;
}

std::vector<std::string> PasswordsIn(std::string_view connection) {
  std::vector<std::string> passwords;
  for (const Secret& secret : SecretsOf(connection)) {
    const std::string_view written = connection.substr(secret.begin, secret.end - secret.begin);
    passwords.emplace_back(written);
    passwords.push_back(secret.value);
    AddPieces(written, &passwords);
  }
  passwords.erase(std::remove(passwords.begin(), passwords.end(), ""), passwords.end());
  std::sort(passwords.begin(), passwords.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  passwords.erase(std::unique(passwords.begin(), passwords.end()), passwords.end());
  return passwords;
}

std::string WithoutPasswordsOf(std::string_view connection, std::string message) {
  // libpq quotes the whole URI in some of its refusals.
  const std::string shown = WithoutPassword(connection);
  if (!connection.empty() && shown != connection) {
    for (size_t at = 0; (at = message.find(connection, at)) != std::string::npos; at += shown.size())
      message.replace(at, connection.size(), shown);
  }
  for (const std::string& password : PasswordsIn(connection)) {
    for (size_t at = 0; (at = message.find(password, at)) != std::string::npos; at += 3)
      message.replace(at, password.size(), "***");
  }
  return message;
}

std::string HidePasswords(std::string_view token) {
  size_t start = std::string_view::npos;
  for (std::string_view scheme : kSchemes) start = std::min(start, token.find(scheme));
  if (start == std::string_view::npos) return std::string(token);
  return std::string(token.substr(0, start)) + WithoutPassword(token.substr(start));
}

}  // namespace kyt
