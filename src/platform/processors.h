// The processors this process may run on.
#pragma once

namespace kyt {

// The number of processors the process may run on (its affinity mask, so
// that a run confined with taskset counts only its own), at least 1.
int ProcessorsAvailable();

}  // namespace kyt
