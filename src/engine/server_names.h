// Database names that name a PostgreSQL server rather than a file pair, and
// showing them without the password they may carry.
//
// The password is found as libpq reads the connection text, and then some:
// whatever libpq would show of a password written in a form it splits
// (a raw '@' or '&' in it) is hidden as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kyt {

// True for a connection URI: "postgresql://..." or "postgres://...". Every
// other Base value is a file name.
bool IsServerName(std::string_view base);

// The connection text without its passwords. In a URI: the ":password" of
// the user information (which runs up to the first '@' before the first
// '/', whatever it holds) and the value of every password or sslpassword
// parameter (up to the next '&', and over the pieces after it that libpq
// would refuse as parameters: the rest of a password holding a raw '&').
// In libpq's keyword=value form: the value of every password or
// sslpassword keyword (up to the next blank, or its closing quote).
// Any other text comes back as it is.
std::string WithoutPassword(std::string_view connection);

// The passwords of a connection text as written in it and as libpq reads
// them (percent-decoded, unquoted), with the pieces libpq may split them
// into, longest first: what to keep out of any text shown.
std::vector<std::string> PasswordsIn(std::string_view connection);

// `message` (libpq's, which may quote any part of `connection`) with every
// password of `connection` replaced by "***".
std::string WithoutPasswordsOf(std::string_view connection, std::string message);

// One command-line token with the connection URI it holds (after "-Base="
// or "-Merge=", up to the token's end) shown without its password.
std::string HidePasswords(std::string_view token);

}  // namespace kyt
