// Identification of files made by real tools (assemblers, archivers, picture
// and sound converters, mkfs), built by tests/fixtures/make_identify_fixtures.sh.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "constant/identify.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

// The script's exit status when a tool it needs is not installed.
constexpr int kMissingToolStatus = 3;

fs::path FixtureScript() {
  return fs::path(__FILE__).parent_path() / "fixtures" / "make_identify_fixtures.sh";
}

// A fresh directory under the system's temporary directory, removed with its
// contents when the owner goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::random_device random;
    std::ostringstream name;
    name << "kyt_identify_" << std::hex << random() << random();
    path_ = fs::temp_directory_path() / name.str();
    fs::create_directories(path_);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The first kHeadSize bytes, or the whole file when it is shorter.
std::vector<uint8_t> ReadHead(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> head(kHeadSize);
  file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(file.gcount()));
  return head;
}

// The extension as the renaming pass hands it over: upper-cased with its
// dot, ".kyt" for a name without one.
std::string CurrentExtension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return ".kyt";
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return extension;
}

struct Case {
  const char* file;
  bool ren_pe;
  const char* expected;
};

// Every file the script makes, with what the identification gives for it.
const Case kCases[] = {
    // nasm: starts with mov dx (BA), calls DOS (CD 21), 36 bytes.
    {"hello.com", false, ".COM"},
    // nasm, MZ header by hand: entry 32 gives .COM, the MZ mark .EXE. Its
    // relocation table lies at 0x1C, below 0x40, so RenPE looks no further.
    {"hello.exe", false, ".EXE"},
    {"hello.exe", true, ".EXE"},
    // nasm: FFFF:FFFF chain end, then the strategy and interrupt offsets.
    {"driver.sys", false, ".SYS"},
    // /bin/true is below 64768 bytes and full of zero bytes (.COM by the
    // small-program test) before the ELF mark decides; /bin/bash is large.
    {"true.elf", false, ".ELF"},
    {"bash.elf", false, ".ELF"},
    // syslinux's mbr.bin as shipped is 440 bytes of boot code: the boot
    // tests name no type for that size, and the code ends in a run of zero
    // bytes, so the small-program test makes it a .COM.
    {"syslinux_mbr.bin", false, ".COM"},
    // The same code as a 512-byte sector with 55 AA at offset 510.
    {"mbr_sector.bin", false, ".BIN"},
    // mkfs.fat's floppy starts with a short jump: .COM by its entry point,
    // .IMG as boot code above 64 KiB, and finally .BIN for the 55 AA at
    // offset 510 of its boot sector.
    {"floppy.img", false, ".BIN"},
    {"archive.zip", false, ".ZIP"},
    {"archive.cab", false, ".CAB"},
    {"archive.arj", false, ".ARJ"},
    {"picture.gif", false, ".GIF"},
    // cjpeg writes a JFIF APP0 segment: "JFIF" at offset 6.
    {"picture.jpg", false, ".JPG"},
    // sox writes a plain PCM "fmt " chunk: "WAVEfmt " at offset 8.
    {"tone.wav", false, ".WAV"},
};

TEST(IdentifyRealFilesTest, FilesMadeByRealToolsGetTheirExtension) {
  TemporaryDirectory temporary;
  const fs::path out = temporary.path() / "files";
  const fs::path log = temporary.path() / "make.log";
  const std::string command = "bash " + ShellQuoted(FixtureScript().string()) + " " +
                              ShellQuoted(out.string()) + " >" + ShellQuoted(log.string()) + " 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "the fixture script did not end normally: " << command;
  if (WEXITSTATUS(status) == kMissingToolStatus) {
    const std::string message = "The tools that make the real files are not installed:\n" + ReadText(log);
    const char* skip = std::getenv("KYT_SKIP_TOOL_TESTS");
    if (skip != nullptr && std::string(skip) == "1") GTEST_SKIP() << message;
    FAIL() << message << "Install them, or set KYT_SKIP_TOOL_TESTS=1 to skip this test.";
  }
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the fixture script failed: " << command << "\n" << ReadText(log);

  std::set<std::string> made;
  for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
    made.insert(entry.path().filename().string());
  }
  std::set<std::string> covered;
  for (const Case& c : kCases) covered.insert(c.file);
  EXPECT_EQ(made, covered) << "every file the script makes needs a case here, and every case a file";

  for (const Case& c : kCases) {
    const fs::path path = out / c.file;
    if (!fs::exists(path)) continue;  // reported above
    const std::vector<uint8_t> head = ReadHead(path);
    EXPECT_EQ(IdentifyFileType(head, fs::file_size(path), CurrentExtension(path), c.ren_pe), c.expected)
        << "file: " << c.file << (c.ren_pe ? " with RenPE" : "");
  }
}

}  // namespace
}  // namespace kyt
