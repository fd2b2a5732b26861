/*
 * Keeps scan findings by content key under one mutex, copying them out so that no caller reads the
 * shared map unlocked.
 */
#include "engine/scanned_contents.h"

namespace kyt {

bool ScannedContents::Find(const Key& key, std::vector<std::string>* findings) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = findings_.find(key);
  if (found == findings_.end()) return false;
  *findings = found->second;
  return true;
}

void ScannedContents::Remember(const Key& key, const std::vector<std::string>& findings) {
  std::lock_guard<std::mutex> lock(mutex_);
  // When full, new keys are dropped and none evicted; a key already held keeps its first findings.
  if (findings_.size() < kMostRemembered) findings_.emplace(key, findings);
}

}  // namespace kyt
