// Environment, program path and directories.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace kyt {

// The value of an environment variable, the name compared exactly.
std::optional<std::string> GetEnv(const std::string& name);
// The value of an environment variable, the name compared without regard to
// letter case (the first match in the environment wins).
std::optional<std::string> GetEnvIgnoreCase(const std::string& name);

// This machine's host name, "" when it cannot be read.
std::string HostName();

// Full path of the running program's file.
std::string ProgramPath();
// The current directory, "" when it cannot be read.
std::string CurrentDirectory();
// Changes the current directory; a failure has the classic numbering.
Status ChangeDirectory(const std::string& path);

// `name` taken against `base` when relative, with "." and ".." steps and
// repeated separators folded; never resolves links and never leaves "/".
std::string FullPath(const std::string& name, const std::string& base);

// `name` taken against `base` as the kernel takes it: links are followed,
// so ".." after a linked directory goes to the parent of the link's target.
// A path that does not exist (yet) is folded as FullPath folds it, below
// the part of it that exists.
std::string ResolvedPath(const std::string& name, const std::string& base);

// Splits a path into the directory (up to and including the last '/'),
// the name and the extension (from the last '.' of the name on; a dot that
// begins the name starts no extension: ".hidden" has none).
struct PathParts {
  std::string directory;
  std::string name;
  std::string extension;
};
PathParts SplitPath(const std::string& path);

}  // namespace kyt
