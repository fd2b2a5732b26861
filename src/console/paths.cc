/*
 * Works out directories and searches for a file along a fixed order of places. FindAlongPath
 * builds the list from the program's directory, PATH and the data directories, then tests each
 * place in turn; the environment comes in through the lookup functions it is given. A variable
 * that is set but empty counts as unset.
 */
#include "console/paths.h"

#include <vector>

#include "platform/environment.h"
#include "platform/file.h"

namespace kyt {

std::string NamePart(const std::string& path) { return SplitPath(path).name; }

std::string DirectoryOf(const std::string& path, const std::string& current) {
  std::string directory = SplitPath(FullPath(path, current)).directory;
  if (directory.empty()) directory = current.empty() || current.back() == '/' ? current : current + "/";
  return directory;
}

// Anything that exists and is no directory passes, devices and pipes included.
static bool IsRegularOrAny(const std::string& path) { return FileExists(path) && !IsDirectory(path); }

FoundFile FindAlongPath(const std::string& name, const std::string& program_path,
                        const std::string& current, const EnvLookup& env) {
  if (IsRegularOrAny(FullPath(name, current))) return {true, FullPath(name, current)};
  std::vector<std::string> directories;
  directories.push_back(DirectoryOf(program_path, current));
  std::string search = env("PATH").value_or("");
  size_t start = 0;
  while (start <= search.size()) {
    size_t colon = search.find(':', start);
    // A last entry without a colon ends at the end of the string; start then becomes size() + 1
    // and the loop stops. Empty entries are skipped: "/bin::/opt" gives two directories.
    if (colon == std::string::npos) colon = search.size();
    if (colon > start) directories.push_back(search.substr(start, colon - start));
    start = colon + 1;
  }
  std::string data_home = env("XDG_DATA_HOME").value_or("");
  if (data_home.empty()) {
    std::string home = env("HOME").value_or("");
    if (!home.empty()) data_home = home + "/.local/share";
  }
  if (!data_home.empty()) directories.push_back(data_home + "/kyt");
  directories.push_back("/usr/local/share/kyt");
  directories.push_back("/usr/share/kyt");
  for (const auto& directory : directories) {
    // A relative entry of PATH is taken against `current`.
    std::string candidate = FullPath(name, FullPath(directory, current));
    if (IsRegularOrAny(candidate)) return {true, candidate};
  }
  return {false, name};
}

std::string ScratchDirectory(const EnvLookup& env, const EnvLookup& env_any_case) {
  std::string directory = env("TMPDIR").value_or("");
  if (directory.empty()) directory = env_any_case("tmp").value_or("");
  if (directory.empty()) directory = "/tmp";
  return directory;
}

}  // namespace kyt
