#include "engine/verdict.h"

namespace kyt {

Verdict AddedByAnotherRun(const std::string& name, Verdict verdict, bool file, bool fc) {
  const OriginalLine& original = verdict.original;
  verdict.keep = KeepReason::kAddedElsewhere;
  if (fc) verdict.withdrawn = true;
  if (!original.machine.empty()) return verdict;  // a path on another machine names another file
  if (file ? (original.name + ", " + original.details).find(name) != std::string::npos : original.name == name)
    verdict.same_path = true;
  return verdict;
}

}  // namespace kyt
