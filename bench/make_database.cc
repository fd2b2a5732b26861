// Writes a checksum database and its filename database (DATABASE with the
// extension .lst beside it) of a given number of records, for the
// database-size benchmarks:
//
//   make_database DATABASE.dat RECORDS [TREE [EVERY]]
//
// Record 1 is the empty-file record that the weeder writes when it creates
// a database. With TREE, the records of the regular files below it (every
// EVERY-th file in path order, default every file) are spread over the
// database, so that weeding TREE against it finds those files; the other
// records are synthetic: sizes drawn like a sample collection's, random
// checksums, head sums of typical first bytes. The same arguments always
// give the same database.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench_random.h"

#include "console/format.h"
#include "engine/checksum.h"
#include "engine/database.h"
#include "engine/index.h"
#include "platform/clock.h"

namespace kyt {
namespace {

constexpr uint64_t kSeed = 0x6B79745F64617462ULL;

using kyt::bench::LogUniform;
using kyt::bench::Random;

// Sizes as a sample collection has them: a few tiny files, most below
// 64 KiB, one in ten up to 16 MiB.
int32_t SampleSize(Random& random) {
  double roll = random.Unit();
  uint64_t size = roll < 0.01   ? 1 + random.Below(63)
                  : roll < 0.90 ? LogUniform(random, 64, 65536)
                                : LogUniform(random, 65536, 16 << 20);
  return static_cast<int32_t>(size);
}

// Head sums of typical first bytes: most samples begin with one of a few
// executable headers whose bytes 2 to 5 (the length of the last page and
// the page count) follow the file's size; the rest begin with anything.
int32_t SampleHeadSum(Random& random, int32_t size) {
  static const uint8_t kDosHeader[32] = {'M',  'Z',  0x90, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                         0x00, 0xFF, 0xFF, 0x00, 0x00, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  uint8_t head[32];
  if (random.Chance(0.6)) {
    std::copy(kDosHeader, kDosHeader + 32, head);
    if (random.Chance(0.5)) {
      auto length = static_cast<uint32_t>(size);
      uint32_t last_page = length % 512;
      uint32_t pages = (length + 511) / 512;
      head[2] = static_cast<uint8_t>(last_page);
      head[3] = static_cast<uint8_t>(last_page >> 8);
      head[4] = static_cast<uint8_t>(pages);
      head[5] = static_cast<uint8_t>(pages >> 8);
    }
  } else {
    for (uint8_t& byte : head) byte = static_cast<uint8_t>(random.Next());
  }
  return HeadSumOfBytes(head, static_cast<size_t>(std::min<int32_t>(size, 32)));
}

struct TreeRecord {
  std::string name;
  ChecksumRecord record;
};

// The records of every `every`-th regular file below `tree`, in path order.
bool ReadTree(const std::string& tree, uint64_t every, std::vector<TreeRecord>* out) {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && !it->is_symlink(error)) paths.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "make_database: cannot walk %s: %s\n", tree.c_str(), error.message().c_str());
    return false;
  }
  std::sort(paths.begin(), paths.end());
  FileChecksummer reader;
  for (size_t i = 0; i < paths.size(); i += every) {
    std::string name = std::filesystem::absolute(paths[i]).lexically_normal().string();
    uint64_t length = std::filesystem::file_size(paths[i], error);
    const StatusOr<FileSums> sums = error ? StatusOr<FileSums>(Status::Failure(5)) : ComputeFileSums(reader, name);
    if (!sums.ok()) {
      std::fprintf(stderr, "make_database: cannot read %s\n", name.c_str());
      return false;
    }
    out->push_back({name, {static_cast<int32_t>(static_cast<uint32_t>(length)), sums->crc, sums->head_sum}});
  }
  return true;
}

class Writer {
 public:
  bool Open(const std::string& database_name, const std::string& list_name) {
    database_ = std::fopen(database_name.c_str(), "wb");
    list_ = std::fopen(list_name.c_str(), "wb");
    if (database_ == nullptr || list_ == nullptr) return false;
    std::setvbuf(database_, nullptr, _IOFBF, 1 << 20);
    std::setvbuf(list_, nullptr, _IOFBF, 1 << 20);
    return true;
  }

  void Write(const ChecksumRecord& record, const std::string& line) {
    uint8_t bytes[kRecordSize];
    EncodeRecord(record, bytes);
    ok_ = ok_ && std::fwrite(bytes, 1, kRecordSize, database_) == kRecordSize;
    ok_ = ok_ && std::fwrite(line.data(), 1, line.size(), list_) == line.size();
    ok_ = ok_ && std::fwrite("\r\n", 1, 2, list_) == 2;
  }

  bool Close() {
    bool closed = database_ != nullptr && std::fclose(database_) == 0;
    closed = list_ != nullptr && std::fclose(list_) == 0 && closed;
    database_ = list_ = nullptr;
    return ok_ && closed;
  }

 private:
  std::FILE* database_ = nullptr;
  std::FILE* list_ = nullptr;
  bool ok_ = true;
};

int Run(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: make_database DATABASE.dat RECORDS [TREE [EVERY]]\n");
    return 2;
  }
  const std::string database_name = argv[1];
  const long long records = std::atoll(argv[2]);
  const long long every = argc == 5 ? std::atoll(argv[4]) : 1;
  if (records < 1 || records > 0x7FFFFFFF || every < 1) {
    std::fprintf(stderr, "make_database: RECORDS must be 1 to 2^31-1 and EVERY at least 1\n");
    return 2;
  }
  std::vector<TreeRecord> tree;
  if (argc >= 4 && !ReadTree(argv[3], static_cast<uint64_t>(every), &tree)) return 1;
  if (static_cast<long long>(tree.size()) > records - 1) {
    std::fprintf(stderr, "make_database: the tree holds %zu records, more than RECORDS - 1\n", tree.size());
    return 2;
  }

  const std::string list_name = std::filesystem::path(database_name).replace_extension(".lst").string();
  Writer writer;
  if (!writer.Open(database_name, list_name)) {
    std::fprintf(stderr, "make_database: cannot create %s or %s\n", database_name.c_str(), list_name.c_str());
    return 1;
  }
  writer.Write({0, 0, 0}, CreationLine(LongDateText(LocalNow())));

  // Selection sampling spreads the tree's records evenly at random over
  // positions 1 to RECORDS - 1, keeping their order.
  Random random(kSeed);
  size_t tree_left = tree.size();
  size_t next_tree = 0;
  char name[64];
  for (long long position = 1; position < records; ++position) {
    auto slots_left = static_cast<uint64_t>(records - position);
    if (tree_left > 0 && random.Below(slots_left) < tree_left) {
      const TreeRecord& entry = tree[next_tree++];
      writer.Write(entry.record, FormatNameLine(entry.name, entry.record));
      --tree_left;
      continue;
    }
    ChecksumRecord record;
    record.size = SampleSize(random);
    record.crc = static_cast<uint32_t>(random.Next());
    record.head_sum = SampleHeadSum(random, record.size);
    std::snprintf(name, sizeof name, "/samples/set%04lld/%08lld.exe", position / 4096, position);
    writer.Write(record, FormatNameLine(name, record));
  }
  if (!writer.Close()) {
    std::fprintf(stderr, "make_database: writing %s failed\n", database_name.c_str());
    return 1;
  }
  std::printf("records %lld tree %zu synthetic %lld\n", records, tree.size(),
              records - 1 - static_cast<long long>(tree.size()));
  return 0;
}

}  // namespace
}  // namespace kyt

int main(int argc, char** argv) { return kyt::Run(argc, argv); }
