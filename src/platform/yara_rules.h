// YARA rules and scanners: the program's one seam to libyara.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

struct YR_RULES;
struct YR_SCAN_CONTEXT;  // YARA's scanner

namespace kyt {

// Compiled YARA rules, shared read-only by every scanner made from them.
// The library is initialised while any set of rules lives.
class ScanRules {
 public:
  // Loads the rules file at `path`: YARA source (compiled here, its
  // includes taken relative to it) or rules compiled by yarac. Only a
  // regular file is opened. A failure's text is a one-line reason that
  // names the file and, for a source error, the line: "/x/kyt.yar, line
  // 12: syntax error, unexpected identifier". Never gives null.
  static StatusOr<std::unique_ptr<ScanRules>> Load(const std::string& path);
  ~ScanRules();
  ScanRules(const ScanRules&) = delete;
  ScanRules& operator=(const ScanRules&) = delete;

  // The number of rules (private and global rules included).
  int RuleCount() const;
  YR_RULES* rules() const { return rules_; }

  // The meta value by which a rule says that it matches no file larger
  // than that many bytes (its condition must say so too).
  static constexpr char kSizeLimitMeta[] = "kyt_max_filesize";
  static constexpr uint64_t kNoSizeLimit = UINT64_MAX;
  // The largest file that any rule can report, by the rules' own word:
  // the largest kSizeLimitMeta among the rules that are not private, or
  // kNoSizeLimit when one of them does not give it. No rule matches a
  // larger file, so such a file need not be scanned.
  uint64_t SizeLimit() const { return size_limit_; }

 private:
  ScanRules(YR_RULES* rules, uint64_t size_limit) : rules_(rules), size_limit_(size_limit) {}
  YR_RULES* rules_;
  uint64_t size_limit_;
};

// A run of a file's bytes: `size` bytes at `data` that stand at `offset`
// in the file.
struct ByteBlock {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t offset = 0;
};

// Hands one file's bytes to a scanner block by block, in file order. Two
// blocks may overlap (the same file offset in both, the same bytes); a
// block that returns size 0 ends the file.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual ByteBlock First() = 0;
  virtual ByteBlock Next() = 0;
  // The file's size, for the rules' `filesize`.
  virtual uint64_t FileSize() const = 0;
};

// One YARA scanner over shared rules. A scanner is used by one thread at a
// time: give each reading thread its own.
class RuleScanner {
 public:
  // REQUIRES: `rules` outlives the scanner.
  explicit RuleScanner(const ScanRules& rules);
  ~RuleScanner();
  RuleScanner(const RuleScanner&) = delete;
  RuleScanner& operator=(const RuleScanner&) = delete;

  // Scans the bytes `source` gives: the names of the rules that match, in
  // the rules file's order. Conditions are evaluated over the whole file;
  // a string is found when it lies whole inside one block. A failed scan
  // fails with YARA's error number.
  StatusOr<std::vector<std::string>> Scan(BlockSource& source);
  // The same over one block of memory that holds a whole file.
  StatusOr<std::vector<std::string>> ScanMemory(const uint8_t* data, size_t size);

 private:
  YR_SCAN_CONTEXT* scanner_ = nullptr;
};

}  // namespace kyt
