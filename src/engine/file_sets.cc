/*
 * Sorts a file name into sets by its extension alone, without opening the file. Each set is a list
 * of prefixes handed to one shared matcher, and the sets may overlap: BAT is in both the
 * executable and the script list.
 */
#include "engine/file_sets.h"

#include <initializer_list>
#include <string>

#include "engine/text_format.h"

namespace kyt {
namespace {

bool ExtensionBeginsWithAny(std::string_view name, std::initializer_list<std::string_view> entries) {
  size_t dot = name.rfind('.');
  // A name without a dot, or ending in one, has no extension and is in no set.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  // Only the name is raised to upper case, so the entries must be written that way. "page.html"
  // gives "HTML", which begins with "HT"; "a.h" gives "H", too short to match it.
  std::string extension = UpCaseText(name.substr(dot + 1));
  for (std::string_view entry : entries)
    if (extension.compare(0, entry.size(), entry) == 0) return true;
  return false;
}

}  // namespace

bool IsSourceFile(std::string_view name) {
  return ExtensionBeginsWithAny(name, {"ASM", "A86", "DEB", "SRC", "DIS", "INC", "MAC", "PAS"});
}

bool IsExecutableFile(std::string_view name) {
  return ExtensionBeginsWithAny(name, {"EXE", "COM", "OV", "SYS", "BAT", "BIN", "IMG", "PAR", "BOO", "BOT",
                                       "DLL", "DRV", "VDX", "DOS", "OBJ", "HLP"});
}

bool IsDocumentFile(std::string_view name) {
  return ExtensionBeginsWithAny(name, {"DOC", "DOT", "XL", "TXT", "RTF", "DAT", "MDB"});
}

bool IsImageFile(std::string_view name) {
  return ExtensionBeginsWithAny(name, {"GIF", "TIF", "JPG", "AVI", "MPG", "MPE", "ASF", "ICO"});
}

bool IsScriptFile(std::string_view name) {
  return ExtensionBeginsWithAny(name, {"BAT", "INI", "HT", "SHT", "VBS", "CS", "JS", "ASP", "LYS", "FCH",
                                       "WSH", "WBT", "PIF", "SHS", "XML", "VBA", "VBE", "WSF"});
}

bool IsInFileSets(std::string_view name) {
  return IsSourceFile(name) || IsExecutableFile(name) || IsDocumentFile(name) || IsImageFile(name) ||
         IsScriptFile(name);
}

}  // namespace kyt
