// The five file sets that the walk selects by extension when All is off.
// An entry matches every extension that begins with it ("HT" takes .HTM and
// .HTML), in any letter case.
#pragma once

#include <string_view>

namespace kyt {

bool IsSourceFile(std::string_view name);
bool IsExecutableFile(std::string_view name);
bool IsDocumentFile(std::string_view name);
bool IsImageFile(std::string_view name);
bool IsScriptFile(std::string_view name);
// Any of the five.
bool IsInFileSets(std::string_view name);

}  // namespace kyt
