/*
 * Reads the process's surroundings (environment, host name, program file, current directory) and
 * works out paths. FullPath works on the text alone; ResolvedPath lets the kernel resolve the part
 * that exists and hands the rest to FullPath. Apart from ChangeDirectory, failures show as a plain
 * value: nullopt, "" or the bare name "kyt".
 */
#include "platform/environment.h"

#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file.h"

extern char** environ;

namespace kyt {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a name that was cut is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::optional<std::string> GetEnvIgnoreCase(const std::string& name) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    // Equal lengths are required first, so that "PATH" (4) does not match "PATHEXT=" (7).
    if (equals == std::string_view::npos || equals != name.size()) continue;
    if (::strncasecmp(*entry, name.c_str(), equals) == 0) return std::string(text.substr(equals + 1));
  }
  return std::nullopt;
}

std::string ProgramPath() {
  char buffer[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return "kyt";
  // readlink writes no terminating zero, so the length comes from n.
  return std::string(buffer, static_cast<size_t>(n));
}

std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    // Going through c_str() drops the zero padding after the path.
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.c_str());
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
}

Status ChangeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) == 0) return Status();
  return Status::Failure(ErrorNumber(errno));
}

// `base` must be absolute, as the result begins with "/" in any case: "../c" against "/a/b" gives
// "/a/c", but "a" against "b" gives "/b/a".
std::string FullPath(const std::string& name, const std::string& base) {
  std::string joined = (!name.empty() && name[0] == '/') ? name : base + "/" + name;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string result;
  for (const auto& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

std::string ResolvedPath(const std::string& name, const std::string& base) {
  const std::string joined = (!name.empty() && name[0] == '/') ? name : base + "/" + name;
  // The longest leading part that exists is resolved by the kernel; the
  // rest, which names nothing yet, is appended and folded.
  for (size_t end = joined.size(); end != std::string::npos && end > 0; end = joined.rfind('/', end - 1)) {
    // Each failure drops the last step: for "/home/x/y" without "x", the third try resolves
    // "/home" and "x/y" is appended.
    char* resolved = ::realpath(joined.substr(0, end).c_str(), nullptr);
    if (resolved == nullptr) continue;
    std::string head(resolved);
    std::free(resolved);
    return end == joined.size() ? head : FullPath(joined.substr(end + 1), head);
  }
  return FullPath(name, base);
}

PathParts SplitPath(const std::string& path) {
  PathParts parts;
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  parts.directory = path.substr(0, name_start);
  std::string rest = path.substr(name_start);
  const size_t first_not_dot = rest.find_first_not_of('.');
  size_t dot = rest.rfind('.');
  // "a/b.tar.gz" gives "a/", "b.tar" and ".gz"; a name of dots alone, such as "..", stays whole.
  // The three parts joined give the path again.
  if (dot == std::string::npos || first_not_dot == std::string::npos || dot < first_not_dot) {
    parts.name = rest;
  } else {
    parts.name = rest.substr(0, dot);
    parts.extension = rest.substr(dot);
  }
  return parts;
}

}  // namespace kyt
