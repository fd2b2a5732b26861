// Paths, environment and the search for the checksum database.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kyt {

// Looks up an environment variable; replaceable in tests.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The name part of a path, without directory and extension: "/usr/bin/kyt"
// gives "kyt".
std::string NamePart(const std::string& path);
// The directory of `path` expanded against `current`, with its trailing '/'.
std::string DirectoryOf(const std::string& path, const std::string& current);

struct FoundFile {
  bool found = false;
  std::string path;  // full path when found, the name unchanged otherwise
};

// Searches a file in this order: the name as given (against `current`), the
// program's directory, the directories of PATH from left to right, then
// $XDG_DATA_HOME/kyt (default ~/.local/share/kyt), /usr/local/share/kyt and
// /usr/share/kyt. The first hit wins.
FoundFile FindAlongPath(const std::string& name, const std::string& program_path,
                        const std::string& current, const EnvLookup& env);

// The directory the Quick and Uniq presets put their scratch database in:
// $TMPDIR, else the variable "tmp" (`env_any_case` ignores letter case),
// else /tmp.
std::string ScratchDirectory(const EnvLookup& env, const EnvLookup& env_any_case);

}  // namespace kyt
