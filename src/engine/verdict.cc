#include "engine/verdict.h"

namespace kyt {

Verdict AddedByAnotherRun(const std::string& name, Verdict verdict, bool file, bool fc) {
  const OriginalLine& original = verdict.original;
  verdict.keep = KeepReason::kAddedElsewhere;
  if (fc) verdict.withdrawn = true;
  if (file && original.machine.empty() && (original.name + ", " + original.details).find(name) != std::string::npos)
    verdict.same_path = true;
  return verdict;
}

}  // namespace kyt
