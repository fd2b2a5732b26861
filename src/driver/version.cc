#include "driver/version.h"

#include "revision.h"  // generated at build time

namespace kyt {

const char kVersion[] = "2.00 beta2";
const char kRevision[] = KYT_REVISION;

std::string VersionLine() { return std::string("kyt ") + kVersion + " (revision " + kRevision + ")"; }

}  // namespace kyt
