// Database names that name a PostgreSQL server rather than a file pair, and
// showing them without the password they may carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kyt {

// True for a connection URI: "postgresql://..." or "postgres://...". Every
// other Base value is a file name.
bool IsServerName(std::string_view base);

// The URI without its password: the ":password" after the user name and
// the value of a "password" parameter are left out.
std::string WithoutPassword(std::string_view uri);

// The password pieces of a URI as written in it (after the user name, and
// the value of a "password" parameter), to be kept out of any text shown.
std::vector<std::string> PasswordsIn(std::string_view uri);

// `text` with every connection URI in it shown without its password (a
// command line holds them among other tokens, up to the next blank).
std::string HidePasswords(std::string_view text);

}  // namespace kyt
