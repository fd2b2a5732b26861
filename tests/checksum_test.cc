/*
 * Tests the CRC, the head sum and the file reader that yields both, with the byte-wise CRC as the
 * reference for the other paths. The update functions work on a raw register, which a whole
 * checksum starts at all ones and inverts at the end. Random data comes from generators with fixed
 * seeds, so a failing input comes back on the next run. The file tests share a fixture that gives
 * each test a fresh directory and one reader, reused from file to file.
 */
#include "engine/checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace kyt {
namespace {

const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

std::vector<uint8_t> RandomBytes(std::mt19937_64& random, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The reference checksum of a whole text. For an empty text the register stays at all ones, and
// its inverse is 0, as the known values expect.
uint32_t BytewiseChecksum(const std::string& text) {
  return ~CrcUpdateBytewise(0xFFFFFFFF, Bytes(text), text.size());
}

// --- The table and the known values --------------------------------------

TEST(CrcTable, EntriesFollowFromThePolynomial) {
  for (uint32_t polynomial : {kKytPolynomial, 0xEDB88320u, 0x82F63B78u}) {
    auto table = MakeCrcTable(polynomial);
    // A zero byte never draws in the polynomial, so entry 0 is 0. The value 128 is a single bit
    // that seven right shifts bring to the lowest place; the eighth step shifts it out and leaves
    // exactly the polynomial.
    EXPECT_EQ(table[0], 0u) << std::hex << polynomial;
    EXPECT_EQ(table[128], polynomial) << std::hex << polynomial;
    // Linearity: the entry of a xor b is the xor of their entries.
    for (uint32_t a = 0; a < 256; ++a) {
      // As `a` runs over 0 to 255, a ^ 0x5A reaches each entry once, so the whole table is
      // checked.
      EXPECT_EQ(table[a ^ 0x5A], table[a] ^ table[0x5A]) << std::hex << polynomial << " " << a;
    }
  }
}

TEST(CrcTable, ZeroSelectsTheStandardPolynomial) {
  EXPECT_EQ(MakeCrcTable(0), MakeCrcTable(0xEDB88320));
  // The byte-wise procedure over that table gives the standard CRC-32.
  auto table = MakeCrcTable(0);
  uint32_t crc_register = 0xFFFFFFFF;
  for (char c : std::string("123456789")) {
    crc_register = (crc_register >> 8) ^ table[(crc_register ^ static_cast<uint8_t>(c)) & 0xFF];
  }
  // The well-known check value of CRC-32 for the text "123456789".
  EXPECT_EQ(~crc_register, 0xCBF43926u);
}

TEST(Crc, KnownValues) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t crc;
    int32_t head_sum;
  };
  // The head sum doubles the sum and adds the next byte. For "abc" that is 97, then 2 * 97 + 98 =
  // 292, then 2 * 292 + 99 = 683.
  const Case cases[] = {
      {"empty", "", 0x00000000, 0},
      {"abc", "abc", 0xD4FDCF59, 683},
      {"check value", "123456789", 0x97FF7963, 0x63C5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BytewiseChecksum(c.data), c.crc) << c.name;
    EXPECT_EQ(CrcOfBuffer(c.data.data(), c.data.size()), c.crc) << c.name;
    EXPECT_EQ(HeadSumOfBytes(Bytes(c.data), c.data.size()), c.head_sum) << c.name;
  }
}

TEST(Crc, PathNameMatchesTheCpu) {
  // The order matters: a CPU with both features is expected to report "avx512", and "slicing" is
  // left for one with neither.
  std::string expected = CpuHasAvx512Clmul() ? "avx512" : CpuHasClmul() ? "clmul" : "slicing";
  EXPECT_EQ(CrcPathName(), expected);
}

// --- Head sum --------------------------------------------------------------

TEST(HeadSum, ShiftAndAddOverTheFirst32Bytes) {
  std::mt19937_64 random(7);
  auto first = RandomBytes(random, 32);
  std::vector<uint8_t> longer = first;
  for (int i = 0; i < 100; ++i) longer.push_back(static_cast<uint8_t>(random()));
  std::vector<uint8_t> other_tail = first;
  other_tail.insert(other_tail.end(), {1, 2, 3});

  // 33 bytes and more count as their first 32.
  EXPECT_EQ(HeadSumOfBytes(longer.data(), 33), HeadSumOfBytes(first.data(), 32));
  EXPECT_EQ(HeadSumOfBytes(longer.data(), longer.size()), HeadSumOfBytes(first.data(), 32));
  // Agreeing first 32 bytes give the same head sum, whatever follows.
  EXPECT_EQ(HeadSumOfBytes(other_tail.data(), other_tail.size()),
            HeadSumOfBytes(longer.data(), longer.size()));
  // Shift and add, not xor: 0xFF 0xFF gives 2*255 + 255.
  const uint8_t two[] = {0xFF, 0xFF};
  EXPECT_EQ(HeadSumOfBytes(two, 2), 765);
}

// In a full head of 32 bytes the first byte is doubled 31 times, so only its lowest bit stays
// within 32 bits. The second is doubled 30 times: 0x03 becomes 0xC0000000, which is INT32_MIN | (1
// << 30).
TEST(HeadSum, OnlyTheLowestBitOfTheFirstByteSurvives) {
  struct Case {
    const char* name;
    uint8_t first;
    uint8_t second;
    int32_t expected;
  };
  // 32 bytes: the first byte, the second, then zeros.
  const Case cases[] = {
      {"first 0x01", 0x01, 0x00, INT32_MIN},
      {"first 0xFE drops out", 0xFE, 0x00, 0},
      {"first 0xFF", 0xFF, 0x00, INT32_MIN},
      {"second 0x03 keeps two bits", 0x00, 0x03, INT32_MIN | (1 << 30)},
  };
  for (const Case& c : cases) {
    uint8_t bytes[32] = {};
    bytes[0] = c.first;
    bytes[1] = c.second;
    EXPECT_EQ(HeadSumOfBytes(bytes, 32), c.expected) << c.name;
  }
}

// --- Every path against the byte-wise reference ---------------------------

struct NamedPath {
  const char* name;
  uint32_t (*update)(uint32_t, const uint8_t*, size_t);
};

// The CPU is asked before a path joins the list, since running instructions it lacks would kill
// the test program.
std::vector<NamedPath> PathsOfThisCpu() {
  std::vector<NamedPath> paths = {{"slicing", CrcUpdateSlicing}, {"CrcUpdate", CrcUpdate}};
  if (CpuHasClmul()) paths.push_back({"clmul", CrcUpdateClmul});
  if (CpuHasAvx512Clmul()) paths.push_back({"avx512", CrcUpdateAvx512});
  return paths;
}

TEST(CrcPaths, EveryLengthUpTo4096AtRandomAlignments) {
  std::mt19937_64 random(20240611);
  const auto paths = PathsOfThisCpu();
  for (size_t length = 0; length <= 4096; ++length) {
    // Offsets of 0 to 63 let the data start anywhere relative to a 64-byte boundary.
    size_t offset = random() % 64;
    // Exactly offset + length bytes, so a read past the end is caught by the
    // address sanitizer.
    std::vector<uint8_t> buffer = RandomBytes(random, offset + length);
    const uint8_t* data = buffer.data() + offset;
    // A random register, not all ones, so that each path must honour the value it is given.
    uint32_t start = static_cast<uint32_t>(random());
    uint32_t expected = CrcUpdateBytewise(start, data, length);
    for (const auto& path : paths) {
      // Lengths rise from 0, so this fatal check stops at the shortest length that fails.
      ASSERT_EQ(path.update(start, data, length), expected)
          << path.name << " length " << length << " offset " << offset;
    }
  }
}

TEST(CrcPaths, ChainedUpdatesEqualOneUpdate) {
  std::mt19937_64 random(99);
  const auto paths = PathsOfThisCpu();
  for (int round = 0; round < 200; ++round) {
    size_t length = random() % 8192;
    std::vector<uint8_t> buffer = RandomBytes(random, length);
    uint32_t expected = CrcUpdateBytewise(0xFFFFFFFF, buffer.data(), length);
    // The first split lies in 0 to length and the second between the first and length, so the
    // three pieces cover the buffer without a gap and may be empty. For length 100, a first split
    // of 30 and a second draw of 20 give pieces of 30, 20 and 50 bytes.
    size_t first_split = length ? random() % (length + 1) : 0;
    size_t second_split = first_split + (length - first_split ? random() % (length - first_split + 1) : 0);
    for (const auto& path : paths) {
      // The register goes from piece to piece as it is; inverting it in between would break the
      // chain.
      uint32_t crc_register = path.update(0xFFFFFFFF, buffer.data(), first_split);
      crc_register = path.update(crc_register, buffer.data() + first_split, second_split - first_split);
      crc_register = path.update(crc_register, buffer.data() + second_split, length - second_split);
      ASSERT_EQ(crc_register, expected) << path.name << " length " << length << " splits "
                                        << first_split << ", " << second_split;
    }
  }
}

TEST(CrcPaths, LargeBuffers) {
  std::mt19937_64 random(4711);
  const auto paths = PathsOfThisCpu();
  // 1 MiB divides evenly into blocks of 16 or 64 bytes, while 16 MiB + 13 leaves a tail. Starting
  // 5 bytes in makes the data unaligned in both cases.
  for (size_t length : {size_t{1} << 20, (size_t{16} << 20) + 13}) {
    std::vector<uint8_t> buffer = RandomBytes(random, length + 5);
    const uint8_t* data = buffer.data() + 5;
    uint32_t expected = CrcUpdateBytewise(0xFFFFFFFF, data, length);
    for (const auto& path : paths) {
      EXPECT_EQ(path.update(0xFFFFFFFF, data, length), expected) << path.name << " " << length;
    }
  }
}

TEST(CrcPaths, AllZerosAndAllOnes) {
  // Patterns that random data rarely gives: long runs of equal bytes.
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    std::vector<uint8_t> buffer(70000, fill);
    // From a register of 0, zero bytes leave it at 0 whatever their number, so only the start at
    // all ones shows a wrong length there.
    for (uint32_t start : {0u, 0xFFFFFFFFu}) {
      uint32_t expected = CrcUpdateBytewise(start, buffer.data(), buffer.size());
      for (const auto& path : PathsOfThisCpu()) {
        EXPECT_EQ(path.update(start, buffer.data(), buffer.size()), expected)
            << path.name << " fill " << int{fill} << " start " << start;
      }
    }
  }
}

// --- Files -----------------------------------------------------------------

class FileChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kyt_checksum_XXXXXX").string();
    // mkdtemp writes the real name over the X's in `pattern`, which is why it is copied only
    // afterwards. A failure here keeps the test body from running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = directory_ + "/" + name;
    // The stream is a temporary that closes at the end of the statement, so the content is written
    // out before the path is returned. An older file of that name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Opens `path` and begins reading it by `plan`.
  Status Begin(const std::string& path, ReadPlan plan) {
    FileStat stat;
    StatusOr<FileHandle> file = OpenRegularForReading(path, &stat);
    if (!file.ok()) return file.status();
    return reader_.Begin(std::move(file).value(), static_cast<uint64_t>(stat.size), plan);
  }

  std::string directory_;
  FileChecksummer reader_;
};

std::string RandomText(std::mt19937_64& random, size_t size) {
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>(random());
  return text;
}

TEST_F(FileChecksumTest, SumsOfFilesOfManySizes) {
  std::mt19937_64 random(31);
  struct Case {
    const char* name;
    std::string content;
  };
  // The sizes lie on and beside the limits at which the reader must fetch more: the first block,
  // then whole buffers.
  const size_t block = FileChecksummer::kFirstBlockSize;
  const size_t buffer = FileChecksummer::kBufferSize;
  const Case cases[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"33 bytes", RandomText(random, 33)},
      {"one byte short of the first block", RandomText(random, block - 1)},
      {"exactly the first block", RandomText(random, block)},
      {"one byte past the first block", RandomText(random, block + 1)},
      {"first block and a full buffer", RandomText(random, block + buffer)},
      {"three buffers and a bit", RandomText(random, 3 * buffer + 17)},
  };
  for (const Case& c : cases) {
    std::string path = Write("file", c.content);
    const StatusOr<FileSums> summed = ComputeFileSums(reader_, path);
    ASSERT_TRUE(summed.ok()) << c.name << " error " << summed.code();
    const FileSums& sums = *summed;
    EXPECT_EQ(sums.crc, BytewiseChecksum(c.content)) << c.name;
    EXPECT_EQ(sums.head_sum, HeadSumOfBytes(Bytes(c.content), c.content.size())) << c.name;
    // Holds for each file in turn, so the count must start over with a new file.
    EXPECT_EQ(reader_.bytes_read(), c.content.size()) << c.name;
  }
}

TEST_F(FileChecksumTest, EmptyAndAbcFiles) {
  struct Case {
    const char* name;
    std::string content;
    uint32_t crc;
    int32_t head_sum;
  };
  // Fixed numbers instead of the reference functions, so an error common to the reader and the
  // reference would still show.
  const Case cases[] = {{"empty", "", 0, 0}, {"abc", "abc", 0xD4FDCF59, 683}};
  for (const Case& c : cases) {
    const StatusOr<FileSums> summed = ComputeFileSums(reader_, Write(c.name, c.content));
    ASSERT_TRUE(summed.ok()) << c.name;
    const FileSums& sums = *summed;
    EXPECT_EQ(sums.crc, c.crc) << c.name;
    EXPECT_EQ(sums.head_sum, c.head_sum) << c.name;
  }
}

TEST_F(FileChecksumTest, HeadSumAloneReadsOnlyTheFirstBlock) {
  std::mt19937_64 random(5);
  std::string content = RandomText(random, 1 << 20);
  // The file is 1 MiB, so reading ahead beyond the first block would show in bytes_read.
  ASSERT_TRUE(Begin(Write("big", content), ReadPlan::kHeadFirst).ok());
  EXPECT_EQ(reader_.HeadSum(), HeadSumOfBytes(Bytes(content), 32));
  EXPECT_EQ(reader_.bytes_read(), FileChecksummer::kFirstBlockSize);
  // The checksum, asked for afterwards, still covers the whole file.
  const StatusOr<uint32_t> crc = reader_.FinishCrc();
  ASSERT_TRUE(crc.ok());
  EXPECT_EQ(*crc, BytewiseChecksum(content));
  EXPECT_EQ(reader_.bytes_read(), content.size());
}

TEST_F(FileChecksumTest, FilesAgreeingInTheirFirst32BytesShareTheHeadSum) {
  std::mt19937_64 random(12);
  std::string head = RandomText(random, 32);
  std::string a = head + RandomText(random, 5000);
  std::string b = head + "x";
  const StatusOr<FileSums> sums_a = ComputeFileSums(reader_, Write("a", a));
  const StatusOr<FileSums> sums_b = ComputeFileSums(reader_, Write("b", b));
  ASSERT_TRUE(sums_a.ok());
  ASSERT_TRUE(sums_b.ok());
  EXPECT_EQ(sums_a->head_sum, sums_b->head_sum);
  // The files differ after byte 32, in content and in length (5032 and 33 bytes), which only the
  // checksum sees.
  EXPECT_NE(sums_a->crc, sums_b->crc);
}

TEST_F(FileChecksumTest, ReadOnlyFileGetsItsTrueSums) {
  std::string path = Write("readonly", "abc");
  // Without write permission, an open that asked for more than reading would fail for an ordinary
  // user.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const StatusOr<FileSums> sums = ComputeFileSums(reader_, path);
  ASSERT_TRUE(sums.ok()) << sums.code();
  EXPECT_EQ(sums->crc, 0xD4FDCF59u);
  EXPECT_EQ(sums->head_sum, 683);
}

TEST_F(FileChecksumTest, UnreadableEntriesAreReportedNotSummed) {
  std::string target = Write("target", "abc");
  std::string link = directory_ + "/link";
  std::string fifo = directory_ + "/fifo";
  std::string subdirectory = directory_ + "/sub";
  // The link's target exists and is readable, so its case can fail only because the path is a
  // link.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // nobody writes: an open would block
  ASSERT_EQ(::mkdir(subdirectory.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    int expected_error;  // 0: any error
  };
  // The codes are those of Status, not errno: a path through a file is expected to give 3, where
  // Linux's ENOTDIR is 20.
  const Case cases[] = {
      {"missing file", directory_ + "/missing", 2},
      {"missing directory", directory_ + "/missing/file", 2},
      {"path through a file", target + "/file", 3},
      {"symbolic link", link, 0},
      {"fifo", fifo, 5},
      {"directory", subdirectory, 0},
  };
  for (const Case& c : cases) {
    const StatusOr<FileSums> sums = ComputeFileSums(reader_, c.path);
    EXPECT_FALSE(sums.ok()) << c.name;
    if (c.expected_error) {
      EXPECT_EQ(sums.code(), c.expected_error) << c.name;
    } else {
      EXPECT_NE(sums.code(), 0) << c.name;
    }
    // After a failed file the reader must hold nothing open, so no checksum of an earlier file can
    // pass for this one's.
    const StatusOr<uint32_t> crc = reader_.FinishCrc();
    EXPECT_FALSE(crc.ok()) << c.name;
    EXPECT_EQ(crc.code(), kNotOpenError) << c.name;
  }
}

TEST_F(FileChecksumTest, ReadErrorIsReported) {
  // A regular file whose first read fails: this process's memory at address 0.
  const StatusOr<FileSums> sums = ComputeFileSums(reader_, "/proc/self/mem");
  EXPECT_FALSE(sums.ok());
  EXPECT_NE(sums.code(), 0);
}

TEST_F(FileChecksumTest, OneReaderServesManyFiles) {
  std::mt19937_64 random(77);
  std::vector<std::string> contents;
  // The big file comes first and the empty one follows a short one, so bytes left over from an
  // earlier file would spoil a later sum.
  for (size_t size : {size_t{300000}, size_t{10}, size_t{0}, size_t{5000}}) {
    contents.push_back(RandomText(random, size));
  }
  for (size_t i = 0; i < contents.size(); ++i) {
    std::string name = "f" + std::to_string(i);
    // Leave the big file after its head sum: the next Begin must take over.
    ASSERT_TRUE(Begin(Write(name, contents[i]), ReadPlan::kHeadFirst).ok()) << name;
    EXPECT_EQ(reader_.HeadSum(), HeadSumOfBytes(Bytes(contents[i]), contents[i].size())) << name;
    if (i == 0) continue;
    const StatusOr<uint32_t> crc = reader_.FinishCrc();
    ASSERT_TRUE(crc.ok()) << name;
    EXPECT_EQ(*crc, BytewiseChecksum(contents[i])) << name;
  }
}

TEST_F(FileChecksumTest, EitherPlanGivesTheSameSums) {
  std::mt19937_64 random(78);
  const size_t block = FileChecksummer::kFirstBlockSize;
  const size_t buffer = FileChecksummer::kBufferSize;
  for (size_t size : {size_t{0}, size_t{31}, block, block + 1, buffer, buffer + 7, 3 * buffer}) {
    for (ReadPlan plan : {ReadPlan::kHeadFirst, ReadPlan::kWhole}) {
      SCOPED_TRACE("size " + std::to_string(size) + (plan == ReadPlan::kWhole ? ", whole" : ", head first"));
      const std::string content = RandomText(random, size);
      ASSERT_TRUE(Begin(Write("f", content), plan).ok());
      // Begin itself makes the first read: up to one buffer for the whole plan, up to one block
      // for head first. A file of buffer + 7 bytes thus shows `buffer` or `block` here, and an
      // empty one 0.
      EXPECT_EQ(reader_.bytes_read(), std::min(size, plan == ReadPlan::kWhole ? buffer : block));
      EXPECT_EQ(reader_.HeadSum(), HeadSumOfBytes(Bytes(content), content.size()));
      const StatusOr<uint32_t> crc = reader_.FinishCrc();
      ASSERT_TRUE(crc.ok());
      EXPECT_EQ(*crc, BytewiseChecksum(content));
    }
  }
  // Nothing open: nothing to read.
  const Status begun = reader_.Begin(FileHandle(), 0, ReadPlan::kHeadFirst);
  EXPECT_FALSE(begun.ok());
  EXPECT_EQ(begun.code(), kNotOpenError);
}

TEST_F(FileChecksumTest, CloseEndsTheChecksum) {
  ASSERT_TRUE(Begin(Write("abc", "abc"), ReadPlan::kHeadFirst).ok());
  reader_.Close();
  // The head sum outlives Close, but the checksum does not, even though Begin had already read all
  // three bytes.
  EXPECT_EQ(reader_.HeadSum(), 683);
  const StatusOr<uint32_t> crc = reader_.FinishCrc();
  EXPECT_FALSE(crc.ok());
  EXPECT_EQ(crc.code(), kNotOpenError);
}

}  // namespace
}  // namespace kyt
