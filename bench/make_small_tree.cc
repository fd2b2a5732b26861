// Writes a tree of many small files, all of different content, for the
// benchmarks of weeding with -File:
//
//   make_small_tree OUTPUT_DIR FILES
//
// FILES files of 64 to 512 bytes named dNNNN/fNNNNNNN.exe, 1,000 to a
// directory. The same FILES always gives the same tree, byte for byte.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench_random.h"

namespace kyt {
namespace {

constexpr uint64_t kSeed = 0x6B79745F736D616CULL;
constexpr long long kFilesPerDirectory = 1000;

int Run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_small_tree OUTPUT_DIR FILES\n");
    return 2;
  }
  const std::string root = argv[1];
  const long long files = std::atoll(argv[2]);
  if (files < 1) {
    std::fprintf(stderr, "make_small_tree: FILES must be at least 1\n");
    return 2;
  }
  bench::Random random(kSeed);
  unsigned char content[512];
  for (long long i = 0; i < files; ++i) {
    char directory[32];
    std::snprintf(directory, sizeof directory, "/d%04lld", i / kFilesPerDirectory);
    if (i % kFilesPerDirectory == 0) {
      std::error_code error;
      std::filesystem::create_directories(root + directory, error);
      if (error) {
        std::fprintf(stderr, "make_small_tree: cannot create %s%s\n", root.c_str(), directory);
        return 1;
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "/f%07lld.exe", i);
    const size_t size = 64 + static_cast<size_t>(random.Below(449));
    for (size_t k = 0; k < size; k += 8) {
      const uint64_t word = random.Next();
      std::memcpy(content + k, &word, std::min<size_t>(8, size - k));
    }
    // The file's number at its start keeps every file distinct.
    std::memcpy(content, &i, sizeof i);
    const std::string path = root + directory + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file != nullptr && std::fwrite(content, 1, size, file) == size;
    if (file == nullptr || std::fclose(file) != 0 || !written) {
      std::fprintf(stderr, "make_small_tree: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("files %lld\n", files);
  return 0;
}

}  // namespace
}  // namespace kyt

int main(int argc, char** argv) { return kyt::Run(argc, argv); }
