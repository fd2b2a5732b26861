// File checksum: the CRC-32 over a whole file with the program's polynomial,
// and the head sum folded from its first 32 bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/scanned_contents.h"
#include "engine/sha256.h"
#include "platform/file.h"
#include "platform/yara_rules.h"

namespace kyt {

// Every checksum stored in a checksum database is computed with this
// polynomial (reflected notation). 0 selects the standard 0xEDB88320.
inline constexpr uint32_t kKytPolynomial = 0xF9B9DF6F;

// The byte-wise table of a reflected polynomial.
std::array<uint32_t, 256> MakeCrcTable(uint32_t polynomial);

// Advances a CRC register (no pre- or post-inversion) over `size` bytes with
// the program's polynomial. The reference: one table lookup per byte.
uint32_t CrcUpdateBytewise(uint32_t crc_register, const uint8_t* data, size_t size);
// The same result by the fastest path this CPU has.
uint32_t CrcUpdate(uint32_t crc_register, const uint8_t* data, size_t size);
// The checksum of a buffer: ~CrcUpdate(0xFFFFFFFF, ...).
uint32_t CrcOfBuffer(const void* data, size_t size);

// The single paths behind CrcUpdate, for tests and benchmarks. Each gives
// exactly the result of CrcUpdateBytewise.
//
// Slicing by eight tables: eight bytes per step, on any CPU.
uint32_t CrcUpdateSlicing(uint32_t crc_register, const uint8_t* data, size_t size);
// True when the CPU has PCLMULQDQ and SSE4.1.
bool CpuHasClmul();
// Folds 64 bytes per step with carry-less multiplication.
// REQUIRES: CpuHasClmul().
uint32_t CrcUpdateClmul(uint32_t crc_register, const uint8_t* data, size_t size);
// True when the CPU (and the operating system) has AVX-512F, AVX-512VL and
// VPCLMULQDQ.
bool CpuHasAvx512Clmul();
// Folds 256 bytes per step with 512-bit carry-less multiplication.
// REQUIRES: CpuHasAvx512Clmul().
uint32_t CrcUpdateAvx512(uint32_t crc_register, const uint8_t* data, size_t size);
// The name of the path CrcUpdate takes on this CPU: "avx512", "clmul" or
// "slicing".
const char* CrcPathName();

// The head sum of the first min(size, 32) bytes: v := 2v + b, modulo 2^32.
int32_t HeadSumOfBytes(const uint8_t* data, size_t size);

struct FileSums {
  uint32_t crc = 0;
  int32_t head_sum = 0;
};

// How much of a file the first read takes.
// When FinishCrc computes the file's SHA-256: in the same read as the
// checksum, or only when asked for afterwards (most files that a run
// without Add reads whole prove to be unknown by their checksum alone).
// A file that is scanned is hashed while it is read either way.
enum class HashPlan { kWhileReading, kOnRequest };

enum class ReadPlan {
  kHeadFirst,  // one page: the head sum may rule the file out unread
  kWhole,      // the file will be read whole: the whole buffer at once
};

// Reads files for their head sum, checksum and SHA-256, in two calls: Begin takes an
// open file and reads its first block, which gives the head sum; FinishCrc,
// when the caller needs the checksum too, goes on from there without
// reading that block again. It owns one buffer, allocated once; reuse one
// reader for many files. It holds at most one file open.
//
// A read that fails is reported with its error number (classic numbering:
// 5 access denied, otherwise the system's value); the file then gets no
// checksum.
//
// Made with scan rules, it owns a scanner of its own and scans each file
// that FinishCrc reads in the same read: the scanner takes the file's blocks
// as they come (matches across block boundaries are found: each block
// after the first begins with the last kScanOverlap bytes of the one
// before), and the names of the rules that matched come with the checksum.
// A file larger than any the rules can match (ScanRules::SizeLimit) is
// read without scanning. Given the run's scanned contents, a file that fits
// in the first block is scanned only when its contents were not scanned
// before, and gets their findings otherwise.
class FileChecksummer {
 public:
  // Size of the buffer that every read goes into.
  static constexpr size_t kBufferSize = 256 * 1024;
  // The first read of a file by kHeadFirst: one page. It holds the 32 bytes
  // of the head sum and keeps a file whose checksum is never asked for from
  // being read further.
  static constexpr size_t kFirstBlockSize = 4096;
  // The error number of a read given up because the stop flag was set.
  static constexpr int kStoppedError = -1;
  // The bytes a scanned block repeats from the block before: the longest
  // match of a regular expression that YARA looks for.
  static constexpr size_t kScanOverlap = 4096;

  // `rules` and `scanned`, when given, must outlive the reader.
  explicit FileChecksummer(const ScanRules* rules = nullptr, ScannedContents* scanned = nullptr);
  ~FileChecksummer();
  FileChecksummer(const FileChecksummer&) = delete;
  FileChecksummer& operator=(const FileChecksummer&) = delete;

  // Takes over `file`, open for reading with `size` bytes at its open, and
  // reads its first block by `plan`. A file left from an earlier call is
  // closed first. Fails with the read's error number (or, when the file is
  // not open, kNotOpenError); then no file is open.
  Status Begin(FileHandle file, uint64_t size, ReadPlan plan);

  // The head sum of the file's first min(size, 32) bytes.
  // REQUIRES: the last Begin succeeded.
  int32_t HeadSum() const { return head_sum_; }

  // Reads the rest of the file and gives the checksum of the whole file.
  // Closes the file either way. Fails with the error number of a read that
  // failed.
  // REQUIRES: the last Begin succeeded, and neither FinishCrc nor Close has
  // run since; otherwise it fails with kNotOpenError.
  // With scan rules, the file is scanned as it is read; a file whose scan
  // fails counts as one that could not be read (5).
  StatusOr<uint32_t> FinishCrc(HashPlan plan = HashPlan::kWhileReading);

  // After FinishCrc with HashPlan::kOnRequest: the SHA-256 of the bytes it
  // read, from the first block when that held the whole file, otherwise
  // read a second time through the same open. Closes the file. Fails with
  // the error number of a read that failed, or EIO when the file no longer
  // holds as many bytes.
  StatusOr<Sha256Digest> HashOnRequest();
  // The SHA-256 of the file FinishCrc read last is known: hashed in its
  // read, or by HashOnRequest.
  bool hashed() const { return hashed_; }

  // A flag that another thread sets to make FinishCrc give up between two
  // blocks (with kStoppedError); null for none.
  void WatchStop(const std::atomic<bool>* stop) { stop_ = stop; }
  // True when the reader scans what FinishCrc reads of a file of `size`
  // bytes: it has scan rules, and the rules can match a file that large.
  bool Scans(uint64_t size) const { return scanner_ != nullptr && size <= scan_limit_; }
  // The SHA-256 of the file FinishCrc read last. REQUIRES: hashed().
  const Sha256Digest& sha256() const { return sha256_; }
  // Hands over the names of the rules that matched the file FinishCrc read
  // last, and forgets them; empty without a scan or a match.
  std::vector<std::string> TakeFindings() { return std::move(findings_); }

  // Lets go of the file early. Begin, FinishCrc and the destructor close as well.
  void Close();

  // With `on`, the first read of each file tells whether its bytes were in
  // the page cache (TakeCacheLook hands it over).
  void TellCache(bool on) { tell_cache_ = on; }
  // What the first read since the last call found, when one was told.
  std::optional<CacheLook> TakeCacheLook() { return std::exchange(cache_look_, std::nullopt); }

  // Bytes read from the current file so far.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  // Reads up to `limit` bytes, no more than the file holds by its size at
  // the open, so that a file read to its size needs no read that finds the end.
  StatusOr<size_t> ReadBlock(size_t limit, CacheLook* look = nullptr);
  // FinishCrc with the scanner riding on the reads.
  StatusOr<uint32_t> FinishCrcScanning(uint32_t crc_register);
  // FinishCrc of a file that the first block holds whole: the checksum,
  // then the scan of the buffer unless its contents were scanned before.
  StatusOr<uint32_t> FinishCrcScanningBuffer(uint32_t crc_register);
  class ScanSource;

  uint8_t* allocation_;  // kScanOverlap + kBufferSize bytes, aligned to 64
  uint8_t* buffer_;      // kBufferSize bytes after the overlap room
  FileHandle file_;
  uint64_t file_size_ = 0;       // the size at the open
  size_t first_block_size_ = 0;  // bytes of the first block in buffer_
  int32_t head_sum_ = 0;
  bool at_end_ = false;          // the whole file is read
  bool crc_pending_ = false;     // begun, FinishCrc not yet run
  const std::atomic<bool>* stop_ = nullptr;
  uint64_t bytes_read_ = 0;
  std::unique_ptr<RuleScanner> scanner_;
  uint64_t scan_limit_;  // the largest file the rules can match
  ScannedContents* scanned_;
  std::vector<std::string> findings_;
  Sha256 hash_;
  Sha256Digest sha256_{};
  bool hash_now_ = true;       // the running FinishCrc hashes what it reads
  bool hashed_ = false;        // sha256_ is the last file's
  bool hash_pending_ = false;  // FinishCrc(kOnRequest) succeeded, HashOnRequest not yet run
  bool tell_cache_ = false;
  std::optional<CacheLook> cache_look_;
};

// Computes both values of the regular file at `path` through one open of it
// (as OpenRegularForReading opens). Fails with the error number of an open
// or read that failed.
StatusOr<FileSums> ComputeFileSums(FileChecksummer& reader, const std::string& path);

}  // namespace kyt
