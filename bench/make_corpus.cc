// Writes a deterministic tree that looks like a sample collection, for the
// whole-program benchmarks:
//
//   make_corpus OUTPUT_DIR [SCALE [small-files]]
//
// SCALE 1 (the default) gives 30,000 files of 64 bytes to 4 MiB, most of
// them small (about 3 GB in all), in three levels of directories. The
// small-files preset gives instead 200,000 files of 1 to 8 KiB at SCALE 1
// (about 0.8 GB), where the cost per file outweighs the cost per byte. About 30%
// of the files are exact copies of others; some share only their size, some
// only their first bytes (and so their head sum), and some share both and
// differ further on. Every file carries an extension that the weeder selects
// by default. The same SCALE always gives the same tree, byte for byte.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench_random.h"

namespace kyt {
namespace {

constexpr uint64_t kSeed = 0x6B79745F636F7270ULL;
constexpr int kFilesAtScaleOne = 30000;
constexpr int kSmallFilesAtScaleOne = 200000;

using kyt::bench::LogUniform;
using kyt::bench::Mix;
using kyt::bench::Random;

// Most samples are small: nine in ten below 64 KiB, the rest up to 4 MiB.
uint64_t SampleSize(Random& random, bool small_files) {
  if (small_files) return LogUniform(random, 1024, 8192);
  if (random.Chance(0.9)) return LogUniform(random, 64, 65536);
  return LogUniform(random, 65536, 4 << 20);
}

// The first 32 bytes of a file, where it has a header: DOS executable and
// compound document headers as real tools write them, so that many files
// share their first 32 bytes and thus their head sum, as in a real
// collection.
constexpr int kHeaderCount = 4;
constexpr int kHeaderBytes = 32;
const uint8_t kHeaders[kHeaderCount][kHeaderBytes] = {
    {'M', 'Z', 0x90, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00,
     0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {'M', 'Z', 0x50, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x0F, 0x00, 0xFF, 0xFF, 0x00, 0x00,
     0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00},
    {'M', 'Z', 0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0x00, 0x00,
     0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3E, 0x00, 0x03, 0x00, 0xFE, 0xFF, 0x09, 0x00},
};
constexpr int kNoHeader = -1;

// What a file holds: bytes [0, split) come from stream `seed_front`, bytes
// [split, size) from stream `seed_back`, and a header, if any, overlays the
// first 32 bytes. Equal recipes give equal files.
struct Recipe {
  uint64_t size = 0;
  uint64_t seed_front = 0;
  uint64_t seed_back = 0;
  uint64_t split = 0;
  int header = kNoHeader;
};

// Byte `offset` of a stream, eight at a time: any part of a stream can be
// made again without making what lies before it.
void FillStream(uint64_t seed, uint64_t offset, uint8_t* out, size_t count) {
  while (count > 0) {
    uint64_t word = Mix(seed ^ Mix(offset / 8));
    size_t skip = offset % 8;
    size_t take = std::min<size_t>(8 - skip, count);
    std::memcpy(out, reinterpret_cast<const uint8_t*>(&word) + skip, take);
    out += take;
    offset += take;
    count -= take;
  }
}

void FillFile(const Recipe& recipe, uint64_t offset, uint8_t* out, size_t count) {
  uint64_t end = offset + count;
  if (offset < recipe.split) {
    uint64_t front_end = std::min(end, recipe.split);
    FillStream(recipe.seed_front, offset, out, front_end - offset);
  }
  if (end > recipe.split) {
    uint64_t back_start = std::max(offset, recipe.split);
    FillStream(recipe.seed_back, back_start, out + (back_start - offset), end - back_start);
  }
  if (recipe.header != kNoHeader && offset < kHeaderBytes) {
    uint64_t header_end = std::min<uint64_t>(end, kHeaderBytes);
    for (uint64_t i = offset; i < header_end; ++i) out[i - offset] = kHeaders[recipe.header][i];
  }
}

struct Extension {
  const char* text;
  int weight;
};
const Extension kExtensions[] = {
    {"exe", 30}, {"dll", 15}, {"com", 8}, {"doc", 8}, {"bin", 8}, {"sys", 4}, {"drv", 3}, {"ovl", 3},
    {"dat", 4},  {"txt", 4},  {"xls", 3}, {"jpg", 3}, {"gif", 2}, {"asm", 2}, {"img", 2}, {"hlp", 1},
};

const char* PickExtension(Random& random) {
  int total = 0;
  for (const Extension& e : kExtensions) total += e.weight;
  int pick = static_cast<int>(random.Below(static_cast<uint64_t>(total)));
  for (const Extension& e : kExtensions) {
    if (pick < e.weight) return e.text;
    pick -= e.weight;
  }
  return "exe";
}

// Families, variants, and in one variant of four an unpacked level below.
constexpr int kFamilies = 16;
constexpr int kVariants = 8;

std::string PickDirectory(Random& random) {
  char path[64];
  int family = static_cast<int>(random.Below(kFamilies));
  int variant = static_cast<int>(random.Below(kVariants));
  bool deeper = variant % 4 == 0 && random.Chance(0.5);
  std::snprintf(path, sizeof path, "family%02d/variant%d%s", family, variant, deeper ? "/unpacked" : "");
  return path;
}

enum class Kind { kFresh, kCopy, kSameSize, kSameHead, kSameHeadAndSize };

struct Plan {
  Recipe recipe;
  Kind kind;
  std::string relative_name;
};

// The recipe of file `index`, given the recipes before it; small files with
// the small-files preset.
Plan PlanFile(Random& random, int index, const std::vector<Plan>& earlier, bool small_files) {
  Plan plan;
  plan.relative_name = PickDirectory(random);
  char name[32];
  std::snprintf(name, sizeof name, "/%06d.%s", index, PickExtension(random));
  plan.relative_name += name;

  uint64_t own_seed = Mix(kSeed ^ Mix(static_cast<uint64_t>(index) + 1));
  double roll = random.Unit();
  plan.kind = earlier.empty() ? Kind::kFresh
              : roll < 0.30   ? Kind::kCopy
              : roll < 0.34   ? Kind::kSameSize
              : roll < 0.38   ? Kind::kSameHead
              : roll < 0.40   ? Kind::kSameHeadAndSize
                              : Kind::kFresh;
  if (plan.kind == Kind::kFresh) {
    plan.recipe = {SampleSize(random, small_files), own_seed, own_seed, 0,
                   random.Chance(0.6) ? static_cast<int>(random.Below(kHeaderCount)) : kNoHeader};
    return plan;
  }
  // The model: an earlier file that is not itself a copy.
  const Plan* model = nullptr;
  while (model == nullptr) {
    const Plan& candidate = earlier[random.Below(earlier.size())];
    if (candidate.kind == Kind::kFresh) model = &candidate;
  }
  const Recipe& m = model->recipe;
  switch (plan.kind) {
    case Kind::kCopy:
      plan.recipe = m;
      break;
    case Kind::kSameSize:  // same size and header, other content
      plan.recipe = {m.size, own_seed, own_seed, 0, m.header};
      break;
    case Kind::kSameHead: {  // the model's first bytes, then its own, and another size
      uint64_t size = SampleSize(random, small_files);
      if (size == m.size) ++size;
      uint64_t shared = std::min<uint64_t>({m.size, size, 4096 + random.Below(4096)});
      plan.recipe = {size, m.seed_front, own_seed, shared, m.header};
      break;
    }
    case Kind::kSameHeadAndSize:  // differs only in its second half
      plan.recipe = {m.size, m.seed_front, own_seed, m.size / 2, m.header};
      break;
    case Kind::kFresh:
      break;
  }
  return plan;
}

bool WriteFile(const std::string& path, const Recipe& recipe, std::vector<uint8_t>& buffer) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = true;
  for (uint64_t offset = 0; offset < recipe.size && ok;) {
    size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), recipe.size - offset));
    FillFile(recipe, offset, buffer.data(), count);
    ok = std::fwrite(buffer.data(), 1, count, file) == count;
    offset += count;
  }
  return std::fclose(file) == 0 && ok;
}

int Run(int argc, char** argv) {
  const bool small_files = argc == 4 && std::strcmp(argv[3], "small-files") == 0;
  if (argc < 2 || argc > 4 || (argc == 4 && !small_files)) {
    std::fprintf(stderr, "usage: make_corpus OUTPUT_DIR [SCALE [small-files]]\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const double scale = argc >= 3 ? std::atof(argv[2]) : 1.0;
  const int files = static_cast<int>(std::lround((small_files ? kSmallFilesAtScaleOne : kFilesAtScaleOne) * scale));
  if (files < 1) {
    std::fprintf(stderr, "make_corpus: SCALE must give at least one file\n");
    return 2;
  }
  std::error_code error;
  if (std::filesystem::exists(root, error) && !std::filesystem::is_empty(root, error)) {
    std::fprintf(stderr, "make_corpus: %s exists and is not empty\n", root.c_str());
    return 1;
  }

  Random random(kSeed);
  std::vector<Plan> plans;
  plans.reserve(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) plans.push_back(PlanFile(random, i, plans, small_files));

  std::vector<uint8_t> buffer(1 << 20);
  uint64_t bytes = 0;
  int counts[5] = {};
  for (const Plan& plan : plans) {
    std::filesystem::path path = root / plan.relative_name;
    std::filesystem::create_directories(path.parent_path(), error);
    if (!WriteFile(path.string(), plan.recipe, buffer)) {
      std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
      return 1;
    }
    bytes += plan.recipe.size;
    ++counts[static_cast<int>(plan.kind)];
  }
  std::printf("files %d bytes %" PRIu64 " fresh %d copies %d same-size %d same-head %d same-head-and-size %d\n",
              files, bytes, counts[0], counts[1], counts[2], counts[3], counts[4]);
  return 0;
}

}  // namespace
}  // namespace kyt

int main(int argc, char** argv) { return kyt::Run(argc, argv); }
