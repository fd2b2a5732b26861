/*
 * Runs four functions over tables of made-up file beginnings: IdentifyFileType, EntryPointOffset,
 * ContainsBytePattern and HeaderText. A chainable builder makes each beginning in place, an
 * implicit conversion turns it into plain bytes for the table, and a loop compares the function's
 * answer with the expected one. The file's size travels separately from its bytes, so a 64-byte
 * head can stand for a file of 70000 bytes. Many cases come in pairs on both sides of a limit, one
 * that just holds and one that just fails. Cases share no state, so their order within a table has
 * no effect on the answers.
 */
#include "constant/identify.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kyt {
namespace {

using Bytes = std::vector<uint8_t>;

// A byte that no signature, pattern or entry-point rule uses, so a head
// filled with it says nothing by itself.
constexpr uint8_t kFiller = 0x11;

// Builds a head: `length` filler bytes with bytes, text and words put in.
// Putting past the end grows the head.
class Head {
 public:
  // The default length of 0 matters: Head() followed by Put gives a head of exactly the bytes put
  // in, which the cases for cut-off heads need. Head(64) instead pads with filler, so an operand
  // that was left out would be read as 0x11 rather than be absent. The constructor is explicit, so
  // a plain number never turns into a head by accident.
  explicit Head(size_t length = 0) : bytes_(length, kFiller) {}

  // Bytes already there are overwritten, so the last call on an offset counts. The list holds
  // uint8_t, so a constant above 0xFF does not compile.
  Head& Put(size_t offset, std::initializer_list<uint8_t> values) {
    // Growing has to come before begin() is taken: a resize can move the vector's storage, and an
    // iterator taken earlier would then be invalid.
    Grow(offset + values.size());
    std::copy(values.begin(), values.end(), bytes_.begin() + offset);
    return *this;
  }
  // Copies the characters without a terminating zero, and a literal passed here ends at its first
  // zero byte. Zero bytes therefore go in through Put: Text(0, "TD") on a 64-byte head leaves
  // filler at offset 2 until Put(2, {0x00}) replaces it.
  Head& Text(size_t offset, std::string_view text) {
    Grow(offset + text.size());
    std::copy(text.begin(), text.end(), bytes_.begin() + offset);
    return *this;
  }
  Head& Word(size_t offset, uint16_t value) {
    // The low byte goes first, as in the little-endian headers the cases imitate: Word(0x3C,
    // 0x1000) stores 00 at 0x3C and 10 at 0x3D. The casts are required because the masked and
    // shifted values are ints, which a braced list of uint8_t refuses to narrow.
    return Put(offset, {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
  }
  // Covers offsets from `offset` up to, but not including, `offset + count`: Fill(20, 7, 0x90)
  // sets offsets 20 to 26. The tests use it for runs whose exact length decides the answer, seven
  // bytes against six.
  Head& Fill(size_t offset, size_t count, uint8_t value) {
    Grow(offset + count);
    std::fill_n(bytes_.begin() + offset, count, value);
    return *this;
  }
  // Left implicit so that a whole chain of calls can stand where a table expects Bytes. It returns
  // a copy, which the table needs, because the temporary Head at the start of the chain is gone
  // once the full expression ends.
  operator Bytes() const { return bytes_; }

 private:
  // Never shortens, so a write inside the head keeps its length. A gap between the old end and the
  // new bytes becomes filler: Head(4).Put(6, {1}) has seven bytes, with 0x11 at offsets 4 and 5.
  void Grow(size_t length) {
    if (bytes_.size() < length) bytes_.resize(length, kFiller);
  }
  Bytes bytes_;
};

// The head is exactly as long as the text, with no filler behind it. The cases rely on this when a
// signature is cut short by the end of the file, as with "An overwriting viru" at 19 bytes.
Bytes Text(std::string_view text) { return Head().Text(0, text); }

// An MZ header whose relocation table starts at 0x40 and whose new-header
// offset is `new_header`, in a head of the full identification length.
Head NewStyleMz(uint16_t new_header) {
  Head head(kHeadSize);
  // 0x40 is the lowest relocation offset the tests expect to announce a new header; a case further
  // down overwrites it with 0x3F and expects a plain .EXE. Callers may replace any of these fields
  // by chaining more calls, as the ZM case does with the first two bytes.
  head.Text(0, "MZ").Word(0x18, 0x40).Word(0x3C, new_header);
  return head;
}

// A size at which row 5 never holds and row 8 changes nothing.
constexpr uint64_t kPlainSize = 65000;
// A size above 64 KiB: boot code of that size is a disk image.
constexpr uint64_t kLargeSize = 70000;

// The last two fields have defaults, so a row that depends on neither the present name nor the PE
// switch gives just four values. The fields are filled by position, so a new one belongs at the
// end, with a default, or the existing rows shift.
struct Case {
  const char* name;
  Bytes head;
  // The size of the whole file, not of `head`. Several rules choose by size alone, so the same 64
  // bytes can expect .BIN at 512 and .IMG at 1024.
  uint64_t size;
  // An empty string means that no new extension is proposed, either because nothing was recognised
  // or because the present extension already suits the content.
  std::string expected;
  const char* current_extension = ".kyt";
  bool ren_pe = false;
};

void ExpectIdentified(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // EXPECT_EQ rather than ASSERT_EQ lets the rest of the table run after a failure. Every
    // failure reports this same source line, so the streamed case name is what tells the rows
    // apart; keep the names distinct.
    EXPECT_EQ(IdentifyFileType(c.head, c.size, c.current_extension, c.ren_pe), c.expected)
        << "case: " << c.name;
  }
}

// Pins both the spelling and the reach of each signature. VIRUS counts when it starts at offset 3
// but not at offset 4. MACRO must lie wholly within the first 20 characters: after 15 characters
// it ends at character 20 and is seen, after 16 it ends at 21 and is not. Signatures with binary
// bytes use a padded head, so a near miss differs in those bytes and not in length.
TEST(IdentifyFileTypeTest, TextSignaturesAtTheStart) {
  ExpectIdentified({
      {"row 1: VIRUS at offset 0", Text("VIRUS found here"), 16, ".TXT"},
      {"row 1: virus in lower case at offset 3", Text("a: virus"), 8, ".TXT"},
      {"row 1: VIRUS first at offset 4 is not text", Text("The VIRUS"), 9, ""},
      {"row 1: an earlier VIRUS counts, not a later one", Text("VIRUS and VIRUS"), 15, ".TXT"},
      {"row 2: MACRO anywhere in the header text", Text("Word macro sample"), 17, ".MAC"},
      {"row 2: MACRO ending at character 20", Text("0123456789abcdeMACRO"), 20, ".MAC"},
      {"row 2: MACRO past the 20 characters is not seen", Text("0123456789abcdefMACRO"), 21, ""},
      {"row 3: Sub Main", Text("Sub Main()"), 10, ".MAC"},
      {"row 13: @echo off in lower case", Text("@echo off\r\n"), 11, ".BAT"},
      {"row 13: ECHO OFF without @", Text("rem x\r\necho off\r\n"), 17, ".BAT"},
      {"row 13: @ECHO followed by a blank", Text("@ECHO hello\r\n"), 13, ".BAT"},
      {"row 13: neither form", Text("@ECHOOFF\r\n"), 10, ""},
      {"row 14: GIF8 in lower case", Text("gif89a"), 6, ".GIF"},
      {"row 16: 7F ELF", Head(64).Put(0, {0x7F}).Text(1, "ELF"), 64, ".ELF"},
      {"row 16: 7F elf upper-cased", Head(64).Put(0, {0x7F}).Text(1, "elf"), 64, ".ELF"},
      {"row 16: ELF not at the start", Head(64).Put(1, {0x7F}).Text(2, "ELF"), 64, ""},
      {"row 17: TD and a zero byte", Head(64).Text(0, "TD").Put(2, {0x00}), 64, ".TD0"},
      {"row 17: td upper-cased", Head(64).Text(0, "td").Put(2, {0x00}), 64, ".TD0"},
      {"row 17: TD and a blank", Text("TD file"), 7, ""},
      {"row 18: Rar! and 1A", Head(64).Text(0, "Rar!").Put(4, {0x1A, 0x07}), 64, ".RAR"},
      {"row 18: Rar! without 1A", Head(64).Text(0, "Rar!"), 64, ""},
      {"row 19: This is a", Text("This is a test\r\n"), 16, ".TXT"},
      {"row 19: only at the start", Text(" This is a test\r\n"), 17, ""},
      {"row 20: An overwriting virus", Text("An overwriting virus that"), 25, ".TXT"},
      {"row 20: cut at 19 bytes", Text("An overwriting viru"), 19, ""},
      {"row 21: Infector that infect", Text("Infector that infects COM"), 25, ".TXT"},
      {"row 22: [Script]", Text("[Script]\r\nn0=on"), 15, ".INI"},
      {"row 24: %PDF-", Text("%PDF-1.4\n"), 9, ".PDF"},
      {"row 28: PK 03 04", Head(64).Text(0, "PK").Put(2, {0x03, 0x04}), 64, ".ZIP"},
      {"row 28: pk upper-cased", Head(64).Text(0, "pk").Put(2, {0x03, 0x04}), 64, ".ZIP"},
      {"row 28: PK 05 06 (end record) is not", Head(64).Text(0, "PK").Put(2, {0x05, 0x06}), 64, ""},
      {"row 31: ?_ 03 00", Head(64).Text(0, "?_").Put(2, {0x03, 0x00}), 64, ".HLP"},
      {"row 32: ITSF 03 00", Head(64).Text(0, "ITSF").Put(4, {0x03, 0x00}), 64, ".CHM"},
      {"row 32: ITSF 02 00", Head(64).Text(0, "ITSF").Put(4, {0x02, 0x00}), 64, ""},
      {"row 33: TFMR 0A 00", Head(64).Text(0, "TFMR").Put(4, {0x0A, 0x00}), 64, ".FTS"},
      {"row 35: :Base", Text(":Base help.hlp\r\n"), 16, ".CNT"},
      {"row 35: :Base needs the blank", Text(":Base\r\n"), 7, ""},
      {"row 36: MSFT", Head(64).Text(0, "MSFT"), 64, ".TXT"},
      {"row 37: MSCF 00 00", Head(64).Text(0, "MSCF").Put(4, {0x00, 0x00}), 64, ".CAB"},
      {"row 37: MSCF 01 00", Head(64).Text(0, "MSCF").Put(4, {0x01, 0x00}), 64, ""},
  });
}

// Positions are tested from both sides: JFIF is accepted at offset 6 and refused at 5 and 7. In
// the .asm case the name starts at 4 and "hello" takes five bytes, so the extension lands at
// offset 9. The <head> case shows that the first occurrence decides: one at offset 0 spoils the
// match although another follows. Cases at kPlainSize keep the small-file rule out, so just the
// signature can answer.
TEST(IdentifyFileTypeTest, TextSignaturesAtAnOffset) {
  ExpectIdentified({
      {"row 11: 80 .. 00 with .asm at offset 9",
       Head(64).Put(0, {0x80, 0x0C, 0x00, 0x0A}).Text(4, "hello.asm"), 64, ".OBJ"},
      {"row 11: .ASM at offset 3 is too early", Head(64).Put(0, {0x80, 0x0C, 0x00}).Text(3, ".ASM"), 64, ""},
      {"row 11: b(2) not zero", Head(64).Put(0, {0x80, 0x0C, 0x01, 0x0A}).Text(4, "hello.asm"), 64, ""},
      {"row 12: 80 09 00 07", Head(64).Put(0, {0x80, 0x09, 0x00, 0x07}), 64, ".OBJ"},
      {"row 15: JFIF at offset 6", Head(64).Put(0, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}).Text(6, "JFIF"),
       kPlainSize, ".JPG"},
      {"row 15: JFIF at offset 7", Head(64).Put(0, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}).Text(7, "JFIF"),
       kPlainSize, ""},
      {"row 15: JFIF at offset 5", Head(64).Put(0, {0xFF, 0xD8, 0xFF, 0xE0, 0x00}).Text(5, "JFIF"),
       kPlainSize, ""},
      {"row 23: Standard Jet DB between zero bytes",
       Head(64).Put(0, {0x00, 0x01, 0x00, 0x00}).Text(4, "Standard Jet DB").Put(19, {0x00}), kPlainSize,
       ".MDB"},
      {"row 23: first at offset 0 does not count",
       Head(64).Put(0, {0x00}).Text(1, "Standard Jet DB").Put(16, {0x00}), kPlainSize, ""},
      {"row 25: <html><head>", Text("<html><head><title>"), 19, ".HTM"},
      {"row 25: <html> alone", Text("<html><body>"), 12, ""},
      {"row 25: <head> first at offset 0", Text("<head><html><head>"), 18, ""},
      {"row 26: -lh5- at offset 2", Head(64).Put(0, {0x25, 0x3A}).Text(2, "-lh5-"), 64, ".LZH"},
      {"row 26: -lh5- at offset 0", Head(64).Text(0, "-lh5-"), 64, ""},
      {"row 29: RIFF WAVEfmt", Head(64).Text(0, "RIFF").Put(4, {0x24, 0x08, 0x00, 0x00}).Text(8, "WAVEfmt "),
       kPlainSize, ".WAV"},
      {"row 29: WAVEfmt at offset 4", Head(64).Text(0, "RIFFWAVEfmt "), 64, ""},
      {"row 30: **ACE** at offset 7",
       Head(64).Put(0, {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00}).Text(7, "**ACE**"), kPlainSize, ".ACE"},
      {"row 30: **ACE** at offset 0", Head(64).Text(0, "**ACE**"), 64, ""},
      {"row 34: RIFF AVI LIST", Head(64).Text(0, "RIFF").Put(4, {0x24, 0x08, 0x00, 0x00}).Text(8, "AVI LIST"),
       kPlainSize, ".AVI"},
      {"row 34: AVI LIST at offset 4", Head(64).Text(0, "RIFFAVI LIST"), 64, ".AVI"},
      {"row 34: AVI LIST at offset 3", Head(64).Text(0, "RIFAVI LIST"), 64, ""},
  });
}

// An entry point must be at least 2 to make a program: B8 02 01 loads 0x0102, less 0x100 gives 2
// and .COM, while B8 01 01 gives 1 and nothing. The small-file rule ends at 64767 bytes, so E9 at
// 64768 shows the entry-point rule working alone. E8 or EB as the only byte has no operand to
// compute an entry from, and there the small-file rule decides.
TEST(IdentifyFileTypeTest, ProgramsByEntryPointAndCode) {
  ExpectIdentified({
      {"E9 10 00: entry 0x13 and a near jump", Head().Put(0, {0xE9, 0x10, 0x00}), 3, ".COM"},
      {"row 4 alone: E9 at exactly 64768 bytes", Head(64).Put(0, {0xE9, 0x10, 0x00}), 64768, ".COM"},
      {"row 4: entry 2 is a program", Head(64).Put(0, {0xB8, 0x02, 0x01, 0x50, 0x58, 0xFF, 0xD0}), kPlainSize,
       ".COM"},
      {"row 4: entry 1 is not", Head(64).Put(0, {0xB8, 0x01, 0x01, 0x50, 0x58, 0xFF, 0xD0}), kPlainSize, ""},
      {"row 5: B8 at the start of a small file", Head(64).Put(0, {0xB8}), 1000, ".COM"},
      {"row 5: BF at the start of a small file", Head(64).Put(0, {0xBF}), 1000, ".COM"},
      {"row 5: B7 is not", Head(64).Put(0, {0xB7}), 1000, ""},
      {"row 5: E8 with a short head", Head().Put(0, {0xE8}), 1, ".COM"},
      {"row 5: EB with a short head", Head().Put(0, {0xEB}), 1, ".COM"},
      {"row 5: B8 at 64768 bytes is not", Head(64).Put(0, {0xB8}), 64768, ""},
      {"row 5: B8 at 64767 bytes", Head(64).Put(0, {0xB8}), 64767, ".COM"},
      {"row 5: E8 00 00 inside", Head(64).Put(20, {0xE8, 0x00, 0x00}), 1000, ".COM"},
      {"row 5: CD 21 inside", Head(64).Put(20, {0xCD, 0x21}), 1000, ".COM"},
      {"row 5: CD 21 at the last two bytes", Head(64).Put(62, {0xCD, 0x21}), 1000, ".COM"},
      {"row 5: CD cut off by the end of the head", Head(64).Put(63, {0xCD}), 1000, ""},
      {"row 5: 55 8B EC 83 inside", Head(64).Put(20, {0x55, 0x8B, 0xEC, 0x83}), 1000, ".COM"},
      {"row 5: seven 90", Head(64).Fill(20, 7, 0x90), 1000, ".COM"},
      {"row 5: six 90", Head(64).Fill(20, 6, 0x90), 1000, ""},
      {"row 5: seven 00", Head(64).Fill(20, 7, 0x00), 1000, ".COM"},
      {"row 5: six 00", Head(64).Fill(20, 6, 0x00), 1000, ""},
      {"row 5: CD 21 at 64768 bytes is not", Head(64).Put(20, {0xCD, 0x21}), 64768, ""},
      {"row 6: MZ", Head(64).Text(0, "MZ"), kPlainSize, ".EXE"},
      {"row 6: ZM counts like MZ", Head(64).Text(0, "ZM"), kPlainSize, ".EXE"},
      {"row 6: MM does not", Head(64).Text(0, "MM"), kPlainSize, ""},
      {"row 6: ZZ does not", Head(64).Text(0, "ZZ"), kPlainSize, ""},
      {"row 6: mz in lower case does not", Head(64).Text(0, "mz"), kPlainSize, ""},
      {"row 6: MZ in a two-byte file", Text("MZ"), 2, ".EXE"},
      {"row 7: device driver FF FF FF FF", Head(64).Put(0, {0xFF, 0xFF, 0xFF, 0xFF}), kPlainSize, ".SYS"},
      {"row 7: FF FF FF FE", Head(64).Put(0, {0xFF, 0xFF, 0xFF, 0xFE}), kPlainSize, ""},
      {"row 27: 60 EA", Head(64).Put(0, {0x60, 0xEA}), kPlainSize, ".ARJ"},
      {"row 27: 60 EB", Head(64).Put(0, {0x60, 0xEB}), kPlainSize, ""},
  });
}

// Boot code becomes .BIN at 512 bytes and .IMG at 1024, 1026, 8704 or from 65536 upward; at the
// other sizes tried, such as 2048 and 65535, it changes nothing. The mark 55 AA at offset 510 is a
// separate rule that works at other sizes too, needs 512 bytes of head, and replaces an earlier
// .IMG or .EXE with .BIN.
TEST(IdentifyFileTypeTest, BootSectorsAndImages) {
  // Put returns a reference to the temporary Head, but a lambda without a stated return type
  // returns by value, so the head is copied out in time. Declaring the result as Head& would leave
  // it dangling.
  auto far_jump = [] { return Head(64).Put(0, {0xEA}); };
  ExpectIdentified({
      {"row 8: EA at 512 bytes", far_jump(), 512, ".BIN"},
      {"row 8: EA at 1024 bytes", far_jump(), 1024, ".IMG"},
      {"row 8: EA at 1026 bytes", far_jump(), 1026, ".IMG"},
      {"row 8: EA at 8704 bytes", far_jump(), 8704, ".IMG"},
      {"row 8: EA at 65536 bytes", far_jump(), 65536, ".IMG"},
      {"row 8: EA at 65535 bytes changes nothing", far_jump(), 65535, ""},
      {"row 8: EA at 2048 bytes changes nothing", far_jump(), 2048, ""},
      {"row 8: FA 33 C0", Head(64).Put(10, {0xFA, 0x33, 0xC0}), 512, ".BIN"},
      {"row 8: 55 AA", Head(64).Put(10, {0x55, 0xAA}), 512, ".BIN"},
      {"row 8: A1 13 04", Head(64).Put(10, {0xA1, 0x13, 0x04}), 512, ".BIN"},
      {"row 8: A3 13 04", Head(64).Put(10, {0xA3, 0x13, 0x04}), 512, ".BIN"},
      {"row 8: B1 06 D3 E0", Head(64).Put(10, {0xB1, 0x06, 0xD3, 0xE0}), 512, ".BIN"},
      {"row 8: 8E D0 BC 00 7C", Head(64).Put(10, {0x8E, 0xD0, 0xBC, 0x00, 0x7C}), kLargeSize, ".IMG"},
      {"row 8: no boot code", Head(64), 512, ""},
      {"512 bytes with a short jump: .COM, then .BIN", Head(512).Put(0, {0xEB, 0x3C, 0x90}), 512, ".BIN"},
      {"row 9: 55 AA at offset 510", Head(600).Put(510, {0x55, 0xAA}), 600, ".BIN"},
      {"row 9: 55 AA at offset 509 is only boot code", Head(600).Put(509, {0x55, 0xAA}), 600, ""},
      {"row 9: head ends at offset 511", Head(511).Put(510, {0x55}), 600, ""},
      {"row 9 after row 8's disk image", Head(600).Put(0, {0xEA}).Put(510, {0x55, 0xAA}), kLargeSize, ".BIN"},
      {"MZ of 1024 bytes with 55 AA at 510: .EXE, then .BIN", Head(1024).Text(0, "MZ").Put(510, {0x55, 0xAA}),
       1024, ".BIN"},
  });
}

// The present extension protects a document only while no earlier row has answered. With 16 zero
// bytes and a size of 20000 the small-file rule gives .COM first, so the name .XLS no longer helps
// and the result is .DOC. At 65000 bytes that rule is out, the name is kept and the result is
// empty. The comparison of names ignores case, as .dot shows.
TEST(IdentifyFileTypeTest, OleDocumentsAndTheCurrentExtension) {
  auto ole = [] { return Head(64).Put(0, {0xD0, 0xCF, 0x11, 0xE0}); };
  // An OLE head with seven zero bytes, as real ones have: row 5 holds first.
  auto ole_with_zeros = [] { return Head(64).Put(0, {0xD0, 0xCF, 0x11, 0xE0}).Fill(8, 16, 0x00); };
  ExpectIdentified({
      {"named .DAT", ole(), kPlainSize, ".DOC", ".DAT"},
      {"named .DOC keeps its name", ole(), kPlainSize, "", ".DOC"},
      {"named .XLS keeps its name", ole(), kPlainSize, "", ".XLS"},
      {"named .SHS keeps its name", ole(), kPlainSize, "", ".SHS"},
      {"named .dot in lower case keeps its name", ole(), kPlainSize, "", ".dot"},
      {"without extension", ole(), kPlainSize, ".DOC", ".kyt"},
      {"named .XLS, small, seven zero bytes: .COM, then .DOC", ole_with_zeros(), 20000, ".DOC", ".XLS"},
      {"named .XLS, large, seven zero bytes", ole_with_zeros(), kPlainSize, "", ".XLS"},
      {"D0 CF 11 E1 is not OLE", Head(64).Put(0, {0xD0, 0xCF, 0x11, 0xE1}), kPlainSize, "", ".DAT"},
  });
}

// Each head satisfies two rows, and the expected value belongs to the later one, so reordering the
// rows shows up here. For the driver, the words 0x20 and 0x40 give entry 0x40, which means .COM,
// and the header row then replaces it with .SYS. The text "This is a macro" is .MAC after row 2
// and ends as .TXT after row 19.
TEST(IdentifyFileTypeTest, LaterRowsWin) {
  ExpectIdentified({
      {"MZ then @echo: the batch row comes later", Head(64).Text(0, "MZ @echo off"), kPlainSize, ".BAT"},
      {"device driver: .COM by entry point, then .SYS",
       Head(64).Put(0, {0xFF, 0xFF, 0xFF, 0xFF}).Word(6, 0x20).Word(8, 0x40), 1000, ".SYS"},
      {"Virus macro: row 2 after row 1", Text("Virus macro"), 11, ".MAC"},
      {"This is a macro: row 19 after row 2", Text("This is a macro"), 15, ".TXT"},
      {"GIF8 text at offset 4 of a small program", Head(64).Put(0, {0xB8}).Text(4, "GIF8"), 1000, ".GIF"},
  });
}

TEST(IdentifyFileTypeTest, EmptyHeadGivesNothing) {
  EXPECT_EQ(IdentifyFileType({}, 0, ".kyt", false), "");
  // With the switch on, an empty head must still give nothing, even though the new-header fields
  // that the switch brings into play do not exist in it.
  EXPECT_EQ(IdentifyFileType({}, 0, ".kyt", true), "");
}

// The new-header offset points into the head here, so the two letters found there decide. At
// kHeadSize - 2 the pair just fits; at kHeadSize - 1 only its first letter does, and with no marks
// elsewhere the answer stays .EXE. The same .EXE results when the head is too short to hold the
// offset at 0x3C, when relocations start below 0x40, and when the switch is off.
TEST(IdentifyFileTypeTest, NewHeaderInsideTheHead) {
  ExpectIdentified({
      {"PE with RenPE", NewStyleMz(0x80).Text(0x80, "PE").Put(0x82, {0, 0}), kLargeSize, ".PE", ".EXE", true},
      {"PE without RenPE", NewStyleMz(0x80).Text(0x80, "PE").Put(0x82, {0, 0}), kLargeSize, ".EXE", ".EXE",
       false},
      {"NE", NewStyleMz(0x80).Text(0x80, "NE"), kLargeSize, ".NE", ".EXE", true},
      {"LE", NewStyleMz(0x80).Text(0x80, "LE"), kLargeSize, ".LE", ".EXE", true},
      {"LX", NewStyleMz(0x80).Text(0x80, "LX"), kLargeSize, ".LX", ".EXE", true},
      {"XY is no known header", NewStyleMz(0x80).Text(0x80, "XY"), kLargeSize, ".EXE", ".EXE", true},
      {"pe in lower case is no known header", NewStyleMz(0x80).Text(0x80, "pe"), kLargeSize, ".EXE", ".EXE",
       true},
      {"ZM with PE", NewStyleMz(0x80).Text(0, "ZM").Text(0x80, "PE"), kLargeSize, ".PE", ".EXE", true},
      {"relocations at 0x3F: no new header",
       NewStyleMz(0x80).Word(0x18, 0x3F).Text(0x80, "PE").Put(0x82, {0, 0}), kLargeSize, ".EXE", ".EXE",
       true},
      {"pair at the last two bytes of the head", NewStyleMz(kHeadSize - 2).Text(kHeadSize - 2, "LX"),
       kLargeSize, ".LX", ".EXE", true},
      {"pair cut by the end of the head: the marks decide",
       NewStyleMz(kHeadSize - 1).Text(kHeadSize - 1, "P"), kLargeSize, ".EXE", ".EXE", true},
      {"head ends before the new-header offset", Head(0x30).Text(0, "MZ").Word(0x18, 0x40), 0x30, ".EXE",
       ".EXE", true},
  });
}

TEST(IdentifyFileTypeTest, NewHeaderBeyondTheHead) {
  // This relies on kHeadSize being no larger than 0x1000. Were it larger, the offset would point
  // at filler inside the head and the search for marks would no longer be what these cases
  // exercise.
  auto far = [] { return NewStyleMz(0x1000); };
  // When the offset lies past the head, the answer comes from byte marks found in the head: 00 00
  // 00 4E 45 for .NE and 50 45 00 00 for .PE. PE wins whichever mark comes first, so both orders
  // are listed. A mark must be complete: three of the four PE bytes at the very end do not count.
  ExpectIdentified({
      {"NE mark", far().Put(0x200, {0x00, 0x00, 0x00, 0x4E, 0x45}), kLargeSize, ".NE", ".EXE", true},
      {"PE mark", far().Put(0x200, {0x50, 0x45, 0x00, 0x00}), kLargeSize, ".PE", ".EXE", true},
      {"both marks, NE first",
       far().Put(0x200, {0x00, 0x00, 0x00, 0x4E, 0x45}).Put(0x300, {0x50, 0x45, 0x00, 0x00}), kLargeSize,
       ".PE", ".EXE", true},
      {"both marks, PE first",
       far().Put(0x200, {0x50, 0x45, 0x00, 0x00}).Put(0x300, {0x00, 0x00, 0x00, 0x4E, 0x45}), kLargeSize,
       ".PE", ".EXE", true},
      {"neither mark", far(), kLargeSize, ".EXE", ".EXE", true},
      {"a PE mark cut by the end of the head", far().Put(kHeadSize - 3, {0x50, 0x45, 0x00}), kLargeSize,
       ".EXE", ".EXE", true},
      {"PE mark without RenPE", far().Put(0x200, {0x50, 0x45, 0x00, 0x00}), kLargeSize, ".EXE", ".EXE",
       false},
  });
}

struct EntryCase {
  const char* name;
  Bytes head;
  // Signed and wider than 16 bits on purpose. Subtracting the load address can go below zero, down
  // to -0x100, and a near jump with operand 0xFFFD gives 0xFFFD + 3 = 0x10000. Zero is also the
  // answer when no rule fits or the head is too short.
  int32_t expected;
};

// Absolute addresses lose 0x100, where DOS loads a .COM file: loading 0x0200 gives 0x100. Relative
// jumps add their own length instead: EB 3C gives 0x3C + 2 = 0x3E. An MZ entry is (header
// paragraphs + CS) * 16 + IP, so 2, 0x10 and 5 give 0x125; with all three at 0xFFFF the sum
// 0x20FFDF is masked to 0xFFDF.
TEST(EntryPointOffsetTest, Rules) {
  // Grouped by rule number, with the failing variants beside the matching ones. For the indirect
  // jump, address 0x105 means offset 5, where the word 0x0140 gives 0x40; address 0x13F means
  // offset 63, where a 64-byte head has one byte left, so the answer is 0. Adding 0x20 paragraphs
  // gives 0x200, less 0x100 is 0x100.
  const std::vector<EntryCase> cases = {
      // 1. MZ header.
      {"MZ: two header paragraphs, CS 0, IP 0",
       Head(64).Text(0, "MZ").Word(0x08, 2).Word(0x16, 0).Word(0x14, 0), 32},
      {"ZM counts", Head(64).Text(0, "ZM").Word(0x08, 2).Word(0x16, 0x10).Word(0x14, 5), 0x125},
      {"MZ masked to 20 bits",
       Head(64).Text(0, "MZ").Word(0x08, 0xFFFF).Word(0x16, 0xFFFF).Word(0x14, 0xFFFF), 0xFFDF},
      {"MZ head without w(0x16)", Head(0x17).Text(0, "MZ"), 0},
      {"MM is no MZ header", Head(64).Text(0, "MM").Word(0x08, 2), 0},
      // 2. Device driver header.
      {"driver: strategy later", Head(64).Put(0, {0xFF, 0xFF, 0xFF, 0xFF}).Word(6, 0x50).Word(8, 0x20), 0x50},
      {"driver: interrupt later", Head(64).Put(0, {0xFF, 0xFF, 0xFF, 0xFF}).Word(6, 0x12).Word(8, 0x40),
       0x40},
      {"driver: head ends before w(8)", Head(9).Put(0, {0xFF, 0xFF, 0xFF, 0xFF}).Word(6, 0x12), 0},
      {"driver: w(2) not FFFF", Head(64).Put(0, {0xFF, 0xFF, 0xFE, 0xFF}).Word(6, 0x12).Word(8, 0x40), 0},
      // 3. Load, push, pop, call.
      {"mov ax; push ax; pop ax; call ax", Head(64).Put(0, {0xB8, 0x00, 0x02, 0x50, 0x58, 0xFF, 0xD0}),
       0x100},
      {"mov bx; push bx; pop si; call si", Head(64).Put(0, {0xBB, 0x34, 0x12, 0x53, 0x5E, 0xFF, 0xD6}),
       0x1134},
      {"load and call: below 0x100 is negative", Head(64).Put(0, {0xB8, 0x10, 0x00, 0x50, 0x58, 0xFF, 0xD0}),
       -0xF0},
      {"load and call: pushed register differs", Head(64).Put(0, {0xB8, 0x00, 0x02, 0x51, 0x58, 0xFF, 0xD0}),
       0},
      {"load and call: called register differs", Head(64).Put(0, {0xB8, 0x00, 0x02, 0x50, 0x58, 0xFF, 0xD1}),
       0},
      {"load and call: head of six bytes", Head().Put(0, {0xB8, 0x00, 0x02, 0x50, 0x58, 0xFF}), 0},
      // 4. Push CS, push address, far return.
      {"push cs; push imm; retf", Head(64).Put(0, {0x0E, 0x68, 0x34, 0x12, 0xCB}), 0x1134},
      {"push cs; push 0; retf is negative", Head(64).Put(0, {0x0E, 0x68, 0x00, 0x00, 0xCB}), -0x100},
      {"push cs; push imm; without retf", Head(64).Put(0, {0x0E, 0x68, 0x34, 0x12, 0xCC}), 0},
      // 5. Indirect jump.
      {"jmp [0x105] reads the word at offset 5", Head(64).Put(0, {0x2E, 0xFF, 0x26, 0x05, 0x01, 0x40, 0x01}),
       0x40},
      {"jmp [0x13E]: the word is the head's last two bytes",
       Head(64).Put(0, {0x2E, 0xFF, 0x26, 0x3E, 0x01}).Word(62, 0x0300), 0x200},
      {"jmp [0x13F]: the word reaches past the head", Head(64).Put(0, {0x2E, 0xFF, 0x26, 0x3F, 0x01}), 0},
      {"jmp [0x500]: the word lies beyond the head", Head(64).Put(0, {0x2E, 0xFF, 0x26, 0x00, 0x05}), 0},
      {"jmp [0]: wraps to offset 0xFF00", Head(64).Put(0, {0x2E, 0xFF, 0x26, 0x00, 0x00}), 0},
      {"jmp through a word: head of four bytes", Head().Put(0, {0x2E, 0xFF, 0x26, 0x05}), 0},
      // 6. Short jump.
      {"jmp short +0x3C", Head(64).Put(0, {0xEB, 0x3C}), 0x3E},
      {"jmp short +0x80", Head(64).Put(0, {0xEB, 0x80}), 0x82},
      {"jmp short backward", Head(64).Put(0, {0xEB, 0x81}), 0},
      {"EB alone", Head().Put(0, {0xEB}), 0},
      // 7. Push CS, load, push, far return.
      {"push cs; mov ax; push ax; retf", Head(64).Put(0, {0x0E, 0xB8, 0x00, 0x02, 0x50, 0xCB}), 0x100},
      {"push cs; mov di; push di; retf", Head(64).Put(0, {0x0E, 0xBF, 0x00, 0x03, 0x57, 0xCB}), 0x200},
      {"push cs; mov bx; push ax; retf", Head(64).Put(0, {0x0E, 0xBB, 0x00, 0x02, 0x50, 0xCB}), 0},
      // 8. Push CS, pop AX, add, push AX, far return.
      {"push cs; pop ax; add ax; push ax; retf",
       Head(64).Put(0, {0x0E, 0x58, 0x05, 0x20, 0x00, 0x50, 0x99, 0xCB}), 0x100},
      {"the same with another b(6)", Head(64).Put(0, {0x0E, 0x58, 0x05, 0x20, 0x00, 0x50, 0x00, 0xCB}),
       0x100},
      {"add of 0 paragraphs is negative", Head(64).Put(0, {0x0E, 0x58, 0x05, 0x00, 0x00, 0x50, 0x99, 0xCB}),
       -0x100},
      {"add without the far return", Head(64).Put(0, {0x0E, 0x58, 0x05, 0x20, 0x00, 0x50, 0x99, 0xCC}), 0},
      // 9. Load, push, near return.
      {"mov cx; push cx; ret", Head(64).Put(0, {0xB9, 0x00, 0x03, 0x51, 0xC3}), 0x200},
      {"mov cx; push ax; ret", Head(64).Put(0, {0xB9, 0x00, 0x03, 0x50, 0xC3}), 0},
      // 10. Near call or jump.
      {"jmp near +0x10", Head().Put(0, {0xE9, 0x10, 0x00}), 0x13},
      {"call near +0", Head().Put(0, {0xE8, 0x00, 0x00}), 3},
      {"jmp near backward is taken unsigned", Head().Put(0, {0xE9, 0xFD, 0xFF}), 0x10000},
      {"E9 with a two-byte head", Head().Put(0, {0xE9, 0x10}), 0},
      // No rule.
      {"empty head", Head(), 0},
      {"text", Text("hello world"), 0},
  };
  for (const EntryCase& c : cases) {
    EXPECT_EQ(EntryPointOffset(c.head), c.expected) << "case: " << c.name;
  }
}

struct PatternCase {
  const char* name;
  Bytes head;
  // Hexadecimal digits, two per byte. The view does not own its characters, which is fine for the
  // literals used here, but a pattern built at run time would have to outlive the table.
  std::string_view pattern;
  bool expected;
};

// The bytes CD CD 21 guard against a scan that moves too far after a false start: the match begins
// at the second CD, offset 4. In a 16-byte head a two-byte pattern fits at 14 and is cut at 15. A
// pattern that is empty, has an odd number of digits or holds other characters matches nothing,
// even where its leading digits agree with the head.
TEST(ContainsBytePatternTest, Scan) {
  const std::vector<PatternCase> cases = {
      {"lower-case digits", Head(16).Put(4, {0xCD, 0x21}), "cd21", true},
      {"upper-case digits", Head(16).Put(4, {0xCD, 0x21}), "CD21", true},
      {"mixed-case digits, not a stored pattern", Head(16).Put(4, {0xCD, 0x21}), "Cd21", true},
      {"at offset 0", Head(16).Put(0, {0x55, 0xAA}), "55aa", true},
      {"at the last bytes", Head(16).Put(14, {0x55, 0xAA}), "55aa", true},
      {"cut by the end of the head", Head(16).Put(15, {0x55}), "55aa", false},
      {"first byte repeated before the match", Head(16).Put(3, {0xCD, 0xCD, 0x21}), "cd21", true},
      {"first byte only", Head(16).Put(3, {0xCD, 0x20}), "cd21", false},
      {"NE header mark", Head(16).Put(5, {0x00, 0x00, 0x00, 0x4E, 0x45}), "0000004E45", true},
      {"NE header mark with two zero bytes only", Head(16).Put(5, {0x11, 0x00, 0x00, 0x4E, 0x45}),
       "0000004E45", false},
      {"pattern longer than the head", Head().Put(0, {0x8E, 0xD0, 0xBC, 0x00}), "8ed0bc007c", false},
      {"exactly the head", Head().Put(0, {0x8E, 0xD0, 0xBC, 0x00, 0x7C}), "8ed0bc007c", true},
      {"empty head", Head(), "cd21", false},
      {"empty pattern", Head(16), "", false},
      {"odd number of digits", Head(16).Put(0, {0xCD, 0x21}), "cd2", false},
      {"not hexadecimal", Head(16).Put(0, {0xCD, 0x21}), "cdzz", false},
  };
  for (const PatternCase& c : cases) {
    EXPECT_EQ(ContainsBytePattern(c.head, c.pattern), c.expected) << "case: " << c.name;
  }
}

// Upper-casing covers a to z and the three code page 437 umlauts, 84 to 8E, 94 to 99 and 81 to 9A.
// The bytes E4, F6 and FC, which are umlauts in Latin-1, must stay as they are, so a
// locale-dependent conversion would not do.
TEST(HeaderTextTest, UpperCasesTheFirstTwentyBytes) {
  struct TextCase {
    const char* name;
    Bytes head;
    std::string expected;
  };
  // The case with a leading zero byte passes the length 9 to std::string, because without it the
  // string would end at that first zero and be empty. Keep the number in step when bytes are added
  // to that case.
  const std::vector<TextCase> cases = {
      {"letters", Text("abc xyz ABC"), "ABC XYZ ABC"},
      {"cut at 20 bytes", Text("abcdefghijklmnopqrstuvwxyz"), "ABCDEFGHIJKLMNOPQRST"},
      {"code page 437 umlauts", Head().Put(0, {0x84, 0x94, 0x81}), "\x8E\x99\x9A"},
      {"upper-case umlauts unchanged", Head().Put(0, {0x8E, 0x99, 0x9A}), "\x8E\x99\x9A"},
      {"other bytes unchanged", Head().Put(0, {0x00, 0x7F, 0xE4, 0xF6, 0xFC, 0xA0, 0x1A, '@', '['}),
       std::string("\x00\x7F\xE4\xF6\xFC\xA0\x1A@[", 9)},
      {"empty head", Head(), ""},
  };
  for (const TextCase& c : cases) {
    // Comparing std::string values checks the length and the bytes after a zero too, which a
    // comparison of C strings would miss.
    EXPECT_EQ(HeaderText(c.head), c.expected) << "case: " << c.name;
  }
}

}  // namespace
}  // namespace kyt
