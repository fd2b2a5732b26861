#include "engine/checksum.h"

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KYT_CRC_X86 1
#define KYT_TARGET_CLMUL __attribute__((target("pclmul,sse4.1")))
#define KYT_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx2,vpclmulqdq,pclmul,sse4.1")))
#endif

namespace kyt {
namespace {

constexpr uint32_t kStandardPolynomial = 0xEDB88320;
constexpr size_t kHeadSumBytes = 32;

constexpr std::array<uint32_t, 256> BuildCrcTable(uint32_t polynomial) {
  if (polynomial == 0) polynomial = kStandardPolynomial;
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
    table[n] = c;
  }
  return table;
}

// Table k gives the register change of a byte followed by k zero bytes, so
// eight lookups advance the register over eight bytes at once.
using SlicingTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SlicingTables BuildSlicingTables(uint32_t polynomial) {
  SlicingTables tables{};
  tables[0] = BuildCrcTable(polynomial);
  for (size_t k = 1; k < tables.size(); ++k) {
    for (size_t n = 0; n < 256; ++n) {
      uint32_t previous = tables[k - 1][n];
      tables[k][n] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr SlicingTables kTables = BuildSlicingTables(kKytPolynomial);
static_assert(kTables[0][128] == kKytPolynomial);

inline uint64_t LoadLittle64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

// ---------------------------------------------------------------------------
// Constants of the carry-less multiplication paths, derived from the
// polynomial at compile time.
//
// Notation. The register and the data are reflected: bit i of a 32-bit
// register is the coefficient of x^(31-i), and in a block of 128 bits loaded
// little-endian, bit k is the coefficient of x^(127-k), so the first byte of
// the block holds its highest powers. A 64-bit operand a stands for
// A = sum a_i x^(63-i). PCLMULQDQ of two such operands sets bit k of its
// 128-bit product to the sum of a_i b_j over i + j = k, which stands for
// x * A * B: the reflected product comes out one power of x too high.
//
// Constant form. For a power x^e, let C(e) be the reflected form of
// (x^e mod P) shifted left by one bit (33 bits). As an operand it stands for
// (x^e mod P) * x^31, so multiplying by it multiplies by x^(e+32) mod P once
// the extra x of the instruction is counted. x^e mod P in reflected form is
// x^0 = 0x80000000 multiplied e times by x, and multiplying by x is a right
// shift that feeds the polynomial back in when x^31 overflows to x^32.
//
// Folding. A 128-bit block X = H*x^64 + L (H the low quadword, L the high
// one) that lies D bits before the block it is folded into counts as
// X*x^D = H*x^(D+64) + L*x^D. So H is multiplied by C(D+32) and L by
// C(D-32); both products are below 128 bits and are added to that block.
// The loops fold across D = 512 (four 128-bit accumulators) and D = 2048
// (four 512-bit accumulators), and the accumulators are merged at the
// distances 128, 256, 384 and 512.
//
// Reduction. When one block X is left, the register is X*x^32 mod P.
//   1. X*x^32 = H*x^96 + L*x^32. H*C(96) stands for H*(x^96 mod P), and with
//      L laid below it this gives T of 96 bits, T = X*x^32 mod P.
//   2. The top 32 bits t of T count as t*x^64; t*C(64) plus the low 64 bits
//      of T gives W of 64 bits, still W = X*x^32 mod P.
//   3. Barrett: with mu = floor(x^64 / P) (33 bits), the quotient of W by P is
//      q = floor(floor(W / x^32) * mu / x^32), exact for polynomials over
//      GF(2), and W mod P is the low 32 bits of W + q*P. mu and P (with its
//      x^32 term) are given bit-reversed over 33 bits so that the products
//      land in the same reflected layout; the remainder is then the upper
//      half of the low quadword: the reflected register.
// ---------------------------------------------------------------------------

// x^e mod P, reflected.
constexpr uint32_t XPowerModP(uint32_t e, uint32_t polynomial) {
  uint32_t value = 0x80000000;
  for (uint32_t i = 0; i < e; ++i) value = (value & 1) ? (value >> 1) ^ polynomial : value >> 1;
  return value;
}

constexpr uint64_t FoldConstant(uint32_t e, uint32_t polynomial) {
  return static_cast<uint64_t>(XPowerModP(e, polynomial)) << 1;
}

constexpr uint64_t ReverseBits(uint64_t value, int width) {
  uint64_t reversed = 0;
  for (int i = 0; i < width; ++i) reversed |= ((value >> i) & 1) << (width - 1 - i);
  return reversed;
}

// floor(x^64 / P) in normal notation (bit j is the coefficient of x^j).
constexpr uint64_t BarrettQuotient(uint32_t polynomial) {
  const uint64_t divisor = (uint64_t{1} << 32) | ReverseBits(polynomial, 32);
  // Dividing x^64: its top term cancels against divisor*x^32 at once.
  uint64_t quotient = uint64_t{1} << 32;
  uint64_t remainder = (divisor << 32);  // x^64 + divisor*x^32, x^64 dropped
  for (int i = 63; i >= 32; --i) {
    if ((remainder >> i) & 1) {
      quotient |= uint64_t{1} << (i - 32);
      remainder ^= divisor << (i - 32);
    }
  }
  return quotient;
}

struct ClmulConstants {
  // Pairs: the multiplier of the low quadword first, then the high one's.
  uint64_t fold_2048[2];
  uint64_t fold_512[2];
  uint64_t fold_384[2];
  uint64_t fold_256[2];
  uint64_t fold_128[2];
  uint64_t reduce_96;
  uint64_t reduce_64;
  uint64_t mu;          // floor(x^64 / P), bit-reversed over 33 bits
  uint64_t polynomial;  // P with its x^32 term, bit-reversed over 33 bits
};

constexpr ClmulConstants MakeClmulConstants(uint32_t polynomial) {
  auto fold = [polynomial](uint32_t distance, uint64_t* pair) {
    pair[0] = FoldConstant(distance + 32, polynomial);
    pair[1] = FoldConstant(distance - 32, polynomial);
  };
  ClmulConstants k{};
  fold(2048, k.fold_2048);
  fold(512, k.fold_512);
  fold(384, k.fold_384);
  fold(256, k.fold_256);
  fold(128, k.fold_128);
  k.reduce_96 = FoldConstant(96, polynomial);
  k.reduce_64 = FoldConstant(64, polynomial);
  k.mu = ReverseBits(BarrettQuotient(polynomial), 33);
  k.polynomial = (uint64_t{polynomial} << 1) | 1;
  return k;
}

constexpr ClmulConstants kClmul = MakeClmulConstants(kKytPolynomial);

#ifdef KYT_CRC_X86

KYT_TARGET_CLMUL inline __m128i Pair(const uint64_t* pair) {
  return _mm_set_epi64x(static_cast<long long>(pair[1]), static_cast<long long>(pair[0]));
}

// x folded across the distance of `k`, plus `next`.
KYT_TARGET_CLMUL inline __m128i Fold128(__m128i x, __m128i k, __m128i next) {
  __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

KYT_TARGET_CLMUL inline __m128i Load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register of a message whose last 128 bits are x and whose earlier
// bits are all folded into x.
KYT_TARGET_CLMUL inline uint32_t Reduce128(__m128i x) {
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i reduce = _mm_set_epi64x(static_cast<long long>(kClmul.reduce_64),
                                        static_cast<long long>(kClmul.reduce_96));
  const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kClmul.polynomial),
                                         static_cast<long long>(kClmul.mu));
  // 1. T = H * (x^96 mod P) + L*x^32, 96 bits.
  __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(x, reduce, 0x00), _mm_srli_si128(x, 8));
  // 2. W = top 32 bits of T times (x^64 mod P) + low 64 bits of T.
  __m128i w = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(t, low32), reduce, 0x10),
                            _mm_srli_si128(t, 4));
  // 3. q = floor(floor(W / x^32) * mu / x^32); remainder = W + q * P.
  __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(w, low32), barrett, 0x00), low32);
  __m128i r = _mm_xor_si128(w, _mm_clmulepi64_si128(q, barrett, 0x10));
  return static_cast<uint32_t>(_mm_extract_epi32(r, 1));
}

// Folds the 16-byte blocks that remain, reduces, and finishes the last
// bytes with the tables.
KYT_TARGET_CLMUL inline uint32_t FinishClmul(__m128i x, const uint8_t* data, size_t size) {
  const __m128i k128 = Pair(kClmul.fold_128);
  for (; size >= 16; data += 16, size -= 16) x = Fold128(x, k128, Load128(data));
  return CrcUpdateSlicing(Reduce128(x), data, size);
}

#endif  // KYT_CRC_X86

using CrcFunction = uint32_t (*)(uint32_t, const uint8_t*, size_t);

struct CrcPath {
  CrcFunction update;
  const char* name;
};

CrcPath ChooseCrcPath() {
  if (CpuHasAvx512Clmul()) return {CrcUpdateAvx512, "avx512"};
  if (CpuHasClmul()) return {CrcUpdateClmul, "clmul"};
  return {CrcUpdateSlicing, "slicing"};
}

// Chosen once, on first use.
const CrcPath& ActiveCrcPath() {
  static const CrcPath path = ChooseCrcPath();
  return path;
}

}  // namespace

std::array<uint32_t, 256> MakeCrcTable(uint32_t polynomial) { return BuildCrcTable(polynomial); }

uint32_t CrcUpdateBytewise(uint32_t crc_register, const uint8_t* data, size_t size) {
  const auto& table = kTables[0];
  for (size_t i = 0; i < size; ++i) {
    crc_register = (crc_register >> 8) ^ table[(crc_register ^ data[i]) & 0xFF];
  }
  return crc_register;
}

uint32_t CrcUpdateSlicing(uint32_t crc_register, const uint8_t* data, size_t size) {
  for (; size >= 8; data += 8, size -= 8) {
    uint64_t w = LoadLittle64(data) ^ crc_register;
    crc_register = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^
                   kTables[5][(w >> 16) & 0xFF] ^ kTables[4][(w >> 24) & 0xFF] ^
                   kTables[3][(w >> 32) & 0xFF] ^ kTables[2][(w >> 40) & 0xFF] ^
                   kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
  }
  return CrcUpdateBytewise(crc_register, data, size);
}

#ifdef KYT_CRC_X86

bool CpuHasClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool CpuHasAvx512Clmul() {
  __builtin_cpu_init();
  return CpuHasClmul() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
}

KYT_TARGET_CLMUL uint32_t CrcUpdateClmul(uint32_t crc_register, const uint8_t* data,
                                         size_t size) {
  if (size < 64) return CrcUpdateSlicing(crc_register, data, size);
  const __m128i k512 = Pair(kClmul.fold_512);
  const __m128i k128 = Pair(kClmul.fold_128);
  // The register enters as the first 32 bits of the message.
  __m128i x0 = _mm_xor_si128(Load128(data), _mm_cvtsi32_si128(static_cast<int>(crc_register)));
  __m128i x1 = Load128(data + 16);
  __m128i x2 = Load128(data + 32);
  __m128i x3 = Load128(data + 48);
  for (data += 64, size -= 64; size >= 64; data += 64, size -= 64) {
    x0 = Fold128(x0, k512, Load128(data));
    x1 = Fold128(x1, k512, Load128(data + 16));
    x2 = Fold128(x2, k512, Load128(data + 32));
    x3 = Fold128(x3, k512, Load128(data + 48));
  }
  __m128i x = Fold128(x0, k128, x1);
  x = Fold128(x, k128, x2);
  x = Fold128(x, k128, x3);
  return FinishClmul(x, data, size);
}

KYT_TARGET_AVX512 static inline __m512i Load512(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}

KYT_TARGET_AVX512 static inline __m512i Fold512(__m512i x, __m512i k, __m512i next) {
  __m512i low = _mm512_clmulepi64_epi128(x, k, 0x00);
  __m512i high = _mm512_clmulepi64_epi128(x, k, 0x11);
  return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // low ^ high ^ next
}

KYT_TARGET_AVX512 static inline __m512i Broadcast(const uint64_t* pair) {
  const auto low = static_cast<long long>(pair[0]);
  const auto high = static_cast<long long>(pair[1]);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

KYT_TARGET_AVX512 uint32_t CrcUpdateAvx512(uint32_t crc_register, const uint8_t* data,
                                           size_t size) {
  if (size < 256) return CrcUpdateClmul(crc_register, data, size);
  const __m512i k2048 = Broadcast(kClmul.fold_2048);
  const __m512i k512 = Broadcast(kClmul.fold_512);
  __m512i z0 = _mm512_xor_si512(
      Load512(data), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc_register))));
  __m512i z1 = Load512(data + 64);
  __m512i z2 = Load512(data + 128);
  __m512i z3 = Load512(data + 192);
  for (data += 256, size -= 256; size >= 256; data += 256, size -= 256) {
    z0 = Fold512(z0, k2048, Load512(data));
    z1 = Fold512(z1, k2048, Load512(data + 64));
    z2 = Fold512(z2, k2048, Load512(data + 128));
    z3 = Fold512(z3, k2048, Load512(data + 192));
  }
  __m512i z = Fold512(z0, k512, z1);
  z = Fold512(z, k512, z2);
  z = Fold512(z, k512, z3);
  for (; size >= 64; data += 64, size -= 64) z = Fold512(z, k512, Load512(data));

  // The four 128-bit lanes into one: lane 0 across 384 bits, lane 1 across
  // 256, lane 2 across 128; lane 3 stays as it is.
  const uint64_t* lanes[] = {kClmul.fold_384, kClmul.fold_256, kClmul.fold_128};
  const __m512i k_lanes = _mm512_set_epi64(0, 0, static_cast<long long>(lanes[2][1]),
                                           static_cast<long long>(lanes[2][0]),
                                           static_cast<long long>(lanes[1][1]),
                                           static_cast<long long>(lanes[1][0]),
                                           static_cast<long long>(lanes[0][1]),
                                           static_cast<long long>(lanes[0][0]));
  __m512i folded = Fold512(z, k_lanes, _mm512_maskz_mov_epi64(0xC0, z));
  // (The masked extracts: GCC 12's plain ones warn of an uninitialised
  // variable inside its own header.)
  __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, folded, 0),
                                  _mm512_maskz_extracti64x4_epi64(0xF, folded, 1));
  __m128i x = _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  return FinishClmul(x, data, size);
}

#else  // !KYT_CRC_X86

bool CpuHasClmul() { return false; }
bool CpuHasAvx512Clmul() { return false; }
uint32_t CrcUpdateClmul(uint32_t crc_register, const uint8_t* data, size_t size) {
  return CrcUpdateSlicing(crc_register, data, size);
}
uint32_t CrcUpdateAvx512(uint32_t crc_register, const uint8_t* data, size_t size) {
  return CrcUpdateSlicing(crc_register, data, size);
}

#endif  // KYT_CRC_X86

uint32_t CrcUpdate(uint32_t crc_register, const uint8_t* data, size_t size) {
  return ActiveCrcPath().update(crc_register, data, size);
}

const char* CrcPathName() { return ActiveCrcPath().name; }

uint32_t CrcOfBuffer(const void* data, size_t size) {
  return ~CrcUpdate(0xFFFFFFFF, static_cast<const uint8_t*>(data), size);
}

int32_t HeadSumOfBytes(const uint8_t* data, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size && i < kHeadSumBytes; ++i) value = 2 * value + data[i];
  return static_cast<int32_t>(value);
}

// ---------------------------------------------------------------------------
// FileChecksummer

static constexpr std::align_val_t kBufferAlignment{64};

FileChecksummer::FileChecksummer(const ScanRules* rules, ScannedContents* scanned)
    : allocation_(static_cast<uint8_t*>(::operator new(kScanOverlap + kBufferSize, kBufferAlignment))),
      buffer_(allocation_ + kScanOverlap),
      scanner_(rules != nullptr ? std::make_unique<RuleScanner>(*rules) : nullptr),
      scan_limit_(rules != nullptr ? rules->SizeLimit() : 0),
      scanned_(scanned) {}

FileChecksummer::~FileChecksummer() { ::operator delete(allocation_, kBufferAlignment); }

Status FileChecksummer::Begin(FileHandle file, uint64_t size, ReadPlan plan) {
  Close();
  if (!file.IsOpen()) return Status::Failure(kNotOpenError);
  file_ = std::move(file);
  file_size_ = size;
  bytes_read_ = 0;
  at_end_ = false;
  findings_.clear();
  CacheLook look = CacheLook::kNotTold;
  StatusOr<size_t> n = ReadBlock(plan == ReadPlan::kWhole ? kBufferSize : kFirstBlockSize,
                                 tell_cache_ ? &look : nullptr);
  if (tell_cache_) cache_look_ = look;
  if (!n.ok()) {
    file_.Close();
    return n.status();
  }
  first_block_size_ = *n;
  bytes_read_ = first_block_size_;
  head_sum_ = HeadSumOfBytes(buffer_, first_block_size_);
  crc_pending_ = true;
  // A file that fits in the first block needs its handle no longer.
  if (at_end_) file_.Close();
  return Status();
}

StatusOr<size_t> FileChecksummer::ReadBlock(size_t limit, CacheLook* look) {
  uint64_t remaining = file_size_ > bytes_read_ ? file_size_ - bytes_read_ : 0;
  // One byte more than the size says finds out whether the file grew.
  size_t wanted = remaining < limit ? static_cast<size_t>(remaining) : limit;
  if (wanted == 0) wanted = limit;
  StatusOr<size_t> n = look != nullptr ? file_.ReadFullTellingCache(buffer_, wanted, look)
                                      : file_.ReadFull(buffer_, wanted);
  if (n.ok() && *n == wanted && wanted < limit && bytes_read_ + wanted == file_size_) {
    // Read to the size the file had at the open: that is its end.
    at_end_ = true;
  } else if (n.ok()) {
    at_end_ = *n < wanted;
  }
  return n;
}

StatusOr<uint32_t> FileChecksummer::FinishCrc(HashPlan plan) {
  hashed_ = false;
  hash_pending_ = false;
  if (!crc_pending_) return Status::Failure(kNotOpenError);
  crc_pending_ = false;
  uint32_t crc_register = CrcUpdate(0xFFFFFFFF, buffer_, first_block_size_);
  hash_.Reset();
  hash_.Update(buffer_, first_block_size_);
  if (Scans(file_size_)) {
    StatusOr<uint32_t> crc = at_end_ ? FinishCrcScanningBuffer(crc_register) : FinishCrcScanning(crc_register);
    hashed_ = crc.ok();
    return crc;
  }
  hash_now_ = plan == HashPlan::kWhileReading;
  while (!at_end_) {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      file_.Close();
      return Status::Failure(kStoppedError);
    }
    StatusOr<size_t> got = ReadBlock(kBufferSize);
    if (!got.ok()) {
      file_.Close();
      return got.status();
    }
    crc_register = CrcUpdate(crc_register, buffer_, *got);
    if (hash_now_) hash_.Update(buffer_, *got);
    bytes_read_ += *got;
  }
  if (hash_now_) {
    file_.Close();
    sha256_ = hash_.Finish();
    hashed_ = true;
  } else {
    hash_pending_ = true;  // the file stays open for HashOnRequest
  }
  return ~crc_register;
}

StatusOr<Sha256Digest> FileChecksummer::HashOnRequest() {
  if (hashed_) return sha256_;
  if (!hash_pending_) return Status::Failure(kNotOpenError);
  hash_pending_ = false;
  // hash_ holds the first block already.
  uint64_t offset = first_block_size_;
  while (offset < bytes_read_) {
    const uint64_t left = bytes_read_ - offset;
    const StatusOr<size_t> got =
        file_.ReadAt(buffer_, left < kBufferSize ? static_cast<size_t>(left) : kBufferSize, offset);
    if (!got.ok() || *got == 0) {
      file_.Close();
      return Status::Failure(got.ok() ? EIO : got.code());
    }
    hash_.Update(buffer_, *got);
    offset += *got;
  }
  file_.Close();
  sha256_ = hash_.Finish();
  hashed_ = true;
  return sha256_;
}

// The file's blocks as the scanner asks for them: each read goes on with
// the checksum, and each block after the first is preceded by the tail of
// the one before, copied into the room in front of the buffer. A rule's
// function that reads data (hash.md5(0, filesize)) asks for the blocks once
// more after the scan went past the first one: those are read again,
// contiguous, from what was read so far, and leave the checksum alone.
class FileChecksummer::ScanSource : public BlockSource {
 public:
  ScanSource(FileChecksummer& reader, uint32_t crc_register) : reader_(reader), crc_register_(crc_register) {}

  ByteBlock First() override {
    if (advanced_) {
      replaying_ = true;
      replay_offset_ = 0;
      return Replay();
    }
    block_size_ = reader_.first_block_size_;
    return {reader_.buffer_, block_size_, 0};
  }

  ByteBlock Next() override { return replaying_ ? Replay() : Read(); }

  // The next block of the file, after the last one read.
  ByteBlock Read() {
    if (reader_.at_end_ || failed_) return {};
    if (reader_.stop_ != nullptr && reader_.stop_->load(std::memory_order_relaxed)) {
      failed_ = true;
      error_ = kStoppedError;
      return {};
    }
    const size_t carried = std::min(kScanOverlap, block_size_);
    std::memcpy(reader_.buffer_ - carried, reader_.buffer_ + block_size_ - carried, carried);
    const uint64_t offset = reader_.bytes_read_;
    StatusOr<size_t> n = reader_.ReadBlock(kBufferSize);
    if (!n.ok()) {
      failed_ = true;
      error_ = n.code();
      return {};
    }
    block_size_ = *n;
    crc_register_ = CrcUpdate(crc_register_, reader_.buffer_, block_size_);
    reader_.hash_.Update(reader_.buffer_, block_size_);
    reader_.bytes_read_ += block_size_;
    if (block_size_ == 0) return {};
    advanced_ = true;
    return {reader_.buffer_ - carried, carried + block_size_, offset - carried};
  }

  uint64_t FileSize() const override { return reader_.file_size_; }

  uint32_t crc_register() const { return crc_register_; }
  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  ByteBlock Replay() {
    if (failed_ || replay_offset_ >= reader_.bytes_read_) return {};
    const uint64_t left = reader_.bytes_read_ - replay_offset_;
    // A replay that cannot be read ends the file for the rule's function;
    // the checksum and the scan's own pass already have every byte.
    StatusOr<size_t> n =
        reader_.file_.ReadAt(reader_.buffer_, left < kBufferSize ? static_cast<size_t>(left) : kBufferSize, replay_offset_);
    if (!n.ok() || *n == 0) return {};
    ByteBlock block{reader_.buffer_, *n, replay_offset_};
    replay_offset_ += *n;
    return block;
  }

  FileChecksummer& reader_;
  uint32_t crc_register_;
  size_t block_size_ = 0;  // new bytes in the buffer from the last read
  bool advanced_ = false;  // a block after the first was read
  bool replaying_ = false;
  uint64_t replay_offset_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

// The error number of a file whose scan failed: it counts as unreadable.
static constexpr int kScanFailedError = 5;

StatusOr<uint32_t> FileChecksummer::FinishCrcScanning(uint32_t crc_register) {
  ScanSource source(*this, crc_register);
  StatusOr<std::vector<std::string>> scanned = scanner_->Scan(source);
  // The scanner may stop early; the checksum still needs every byte.
  while (scanned.ok() && !source.failed() && source.Read().size > 0) {
  }
  file_.Close();
  if (source.failed()) return Status::Failure(source.error());
  if (!scanned.ok()) return Status::Failure(kScanFailedError);
  findings_ = std::move(scanned).value();
  sha256_ = hash_.Finish();
  return ~source.crc_register();
}

StatusOr<uint32_t> FileChecksummer::FinishCrcScanningBuffer(uint32_t crc_register) {
  file_.Close();
  sha256_ = hash_.Finish();
  const ScannedContents::Key key{first_block_size_, ~crc_register, head_sum_};
  if (scanned_ == nullptr || !scanned_->Find(key, &findings_)) {
    StatusOr<std::vector<std::string>> scanned = scanner_->ScanMemory(buffer_, first_block_size_);
    if (!scanned.ok()) return Status::Failure(kScanFailedError);
    findings_ = std::move(scanned).value();
    if (scanned_ != nullptr) scanned_->Remember(key, findings_);
  }
  return key.crc;
}

void FileChecksummer::Close() {
  file_.Close();
  crc_pending_ = false;
  hash_pending_ = false;
}

StatusOr<FileSums> ComputeFileSums(FileChecksummer& reader, const std::string& path) {
  FileStat stat;
  StatusOr<FileHandle> file = OpenRegularForReading(path, &stat);
  if (!file.ok()) return file.status();
  if (Status begun = reader.Begin(std::move(file).value(), static_cast<uint64_t>(stat.size), ReadPlan::kHeadFirst);
      !begun.ok())
    return begun;
  StatusOr<uint32_t> crc = reader.FinishCrc();
  if (!crc.ok()) return crc.status();
  return FileSums{*crc, reader.HeadSum()};
}

}  // namespace kyt
