// The run driver: the program's main sequence from the options to the exit
// code.
#pragma once

#include <string>
#include <vector>

namespace kyt {

// Runs kyt with the command-line arguments (program name excluded) and
// returns the exit code. Ends the process itself only on a second break
// signal.
int RunKyt(const std::vector<std::string>& arguments);

}  // namespace kyt
