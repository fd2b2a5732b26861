// The program's version and the source revision it was built from.
#pragma once

#include <string>

namespace kyt {

// "2.00 beta2", the version the banner shows.
extern const char kVersion[];
// The revision of the sources at build time ("unknown" outside git).
extern const char kRevision[];

// "kyt 2.00 beta2 (revision <revision>)": the one line of --version.
std::string VersionLine();

}  // namespace kyt
