// The findings of the contents a run has scanned, so that a file whose
// contents were scanned already is not scanned again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kyt {

// Contents are told apart as the database tells them apart: by size,
// checksum and head sum. The rules see a file's bytes and size only, so the
// same contents give the same findings. Shared by the reading threads.
class ScannedContents {
 public:
  struct Key {
    uint64_t size = 0;
    uint32_t crc = 0;
    int32_t head_sum = 0;
    bool operator==(const Key&) const = default;
  };
  // Bounds the memory: about 80 MB at most; contents beyond are scanned
  // each time they come.
  static constexpr size_t kMostRemembered = size_t{1} << 20;

  // True, with *findings set, when contents with `key` were remembered.
  bool Find(const Key& key, std::vector<std::string>* findings) const;
  // Remembers the findings of the contents with `key`.
  void Remember(const Key& key, const std::vector<std::string>& findings);

 private:
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return static_cast<size_t>(key.size * 0x9E3779B97F4A7C15ull ^ (uint64_t{key.crc} << 32) ^
                                 static_cast<uint32_t>(key.head_sum));
    }
  };
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::vector<std::string>, KeyHash> findings_;
};

}  // namespace kyt
