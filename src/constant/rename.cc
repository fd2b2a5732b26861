#include "constant/rename.h"

namespace kyt {

// The renaming pass is not built yet; renaming options change nothing.
void RenameDirectory(RunContext&, int, const std::string&) {}

}  // namespace kyt
