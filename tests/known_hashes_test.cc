// Known lists: the hash first on each line, in the forms others publish
// lists in, and the lookup of a file's SHA-256 among them.
#include "engine/known_hashes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_kyt.h"

namespace kyt {
namespace {

// HexOfDigest writes lower case, so this one string is what a digest must turn back into, whether
// the line carried it in lower, upper or mixed case.
const std::string kHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // of "abc"
const std::string kUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// toupper is defined only for values of an unsigned char and EOF, so each char is cast first; a
// plain char above 0x7F could be negative.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(KnownLine, TheHashFirstOnTheLineInEveryForm) {
  struct Case {
    std::string name;
    std::string line;
    KnownLine expected;
  };
  // What follows the hash decides: a blank, a comma, a semicolon, a tab or the line's end closes
  // it, while a further letter or digit makes the line kOther. So 64 digits with "x" after them
  // are no hash, and neither are the first 64 of 128. Blanks or a carriage return alone count as a
  // blank line, not as kOther.
  const Case cases[] = {
      {"bare", kHex, KnownLine::kHash},
      {"bare upper case", kUpper, KnownLine::kHash},
      {"bare mixed case", kUpper.substr(0, 32) + kHex.substr(32), KnownLine::kHash},
      {"bare with CR", kHex + "\r", KnownLine::kHash},
      {"bare with trailing blanks", kHex + "  \t", KnownLine::kHash},
      {"leading blanks", "  \t" + kHex, KnownLine::kHash},
      {"sha256sum text", kHex + "  /samples/a b.exe", KnownLine::kHash},
      {"sha256sum binary", kHex + " */samples/a.exe", KnownLine::kHash},
      {"sha256sum escaped name", "\\" + kHex + "  /samples/a\\\\b\\nc", KnownLine::kHash},
      {"sha256sum CR LF", kHex + "  a.exe\r", KnownLine::kHash},
      {"CSV", kHex + ",2024-01-01,Trojan.Generic", KnownLine::kHash},
      {"CSV quoted", "\"" + kHex + "\",\"2024-01-01\"", KnownLine::kHash},
      {"CSV quoted upper case CR", "\"" + kUpper + "\";x\r", KnownLine::kHash},
      {"tab separated", kHex + "\tname", KnownLine::kHash},
      {"byte order mark", "\xEF\xBB\xBF" + kHex + ",x", KnownLine::kHash},
      {"empty", "", KnownLine::kBlank},
      {"blanks", " \t ", KnownLine::kBlank},
      {"CR alone", "\r", KnownLine::kBlank},
      {"comment", "# sha256 list of 2024-01-01", KnownLine::kOther},
      {"CSV header", "sha256_hash,first_seen,signature", KnownLine::kOther},
      {"one digit short", kHex.substr(1), KnownLine::kOther},
      {"longer hex (SHA-512)", kHex + kHex, KnownLine::kOther},
      {"hash glued to a word", kHex + "x", KnownLine::kOther},
      {"a non-digit inside", kHex.substr(0, 10) + "g" + kHex.substr(11), KnownLine::kOther},
      {"quote not closed", "\"" + kHex + ",x", KnownLine::kOther},
      {"hash in the second field", "name," + kHex, KnownLine::kOther},
      {"BSD tag form", "SHA256 (a.exe) = " + kHex, KnownLine::kOther},
      {"CR inside", kHex + "\rx", KnownLine::kOther},
  };
  for (const Case& c : cases) {
    // A digest of zeros for each case, so that one left by the line before cannot pass for this
    // line's result.
    Sha256Digest digest{};
    EXPECT_EQ(ParseKnownLine(c.line, &digest), c.expected) << c.name;
    // The digest is compared only where a hash is expected; nothing is claimed about its bytes
    // after a blank or other line.
    if (c.expected == KnownLine::kHash) {
      EXPECT_EQ(HexOfDigest(digest), kHex) << c.name;
    }
  }
}

// The text has seven lines: a comment, "one", a blank, "two" in upper case, "not a hash", "one"
// again and "three" in quotes.
TEST(KnownHashes, HoldsEachListedHashOnceAndCountsTheOtherLines) {
  const Sha256Digest one = Sha256Of("one"), two = Sha256Of("two"), three = Sha256Of("three");
  const std::string text = "# published list\r\n" + HexOfDigest(one) + "  /a/one\r\n\r\n" +
                           Upper(HexOfDigest(two)) + ",first,seen\n" + "not a hash\n" + HexOfDigest(one) + "\n" +
                           "\"" + HexOfDigest(three) + "\"";  // the last line without its line feed
  const StatusOr<KnownHashes> known = KnownHashes::FromText(text);
  ASSERT_TRUE(known.ok());
  // Four lines carry a hash, but "one" stands on two of them, so three are held.
  EXPECT_EQ(known->hashes(), 3);
  // The comment and "not a hash" are the two skipped lines; neither the blank line nor the
  // repeated hash adds to the count.
  EXPECT_EQ(known->skipped_lines(), 2);
  EXPECT_TRUE(known->Contains(one));
  EXPECT_TRUE(known->Contains(two));
  EXPECT_TRUE(known->Contains(three));
  EXPECT_FALSE(known->Contains(Sha256Of("four")));
  // An empty list is no failure: it loads with no hashes, and a lookup in it has to answer false.
  const StatusOr<KnownHashes> empty = KnownHashes::FromText("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->hashes(), 0);
  EXPECT_FALSE(empty->Contains(one));
}

// Hashes that share their first bytes, and the first and last prefixes,
// are all found; their neighbours are not.
TEST(KnownHashes, FindsHashesAtEveryPrefixBoundary) {
  std::string text;
  std::vector<Sha256Digest> listed, unlisted;
  for (int first : {0x00, 0x01, 0x7F, 0xFF})
    for (int second : {0x00, 0xFF}) {
      // Bytes 2 to 30 stay zero, so the digests differ only in their first two bytes and the last
      // one.
      Sha256Digest digest{};
      digest[0] = static_cast<uint8_t>(first);
      digest[1] = static_cast<uint8_t>(second);
      // Each prefix gets two listed digests, ending in 0x10 and 0x30, and two unlisted ones,
      // ending in 0x11 and 0x31. A lookup that compared less than all 32 bytes would find the
      // unlisted ones too.
      for (int last : {0x10, 0x30}) {
        digest[31] = static_cast<uint8_t>(last);
        listed.push_back(digest);
        text += HexOfDigest(digest) + "\n";
        digest[31] = static_cast<uint8_t>(last + 1);
        unlisted.push_back(digest);
      }
    }
  const StatusOr<KnownHashes> known = KnownHashes::FromText(text + text);  // each twice
  ASSERT_TRUE(known.ok());
  // Four first bytes, two second bytes and two last bytes make 16 digests; the doubled text has 32
  // lines and must still count 16.
  EXPECT_EQ(known->hashes(), static_cast<int64_t>(listed.size()));
  for (const Sha256Digest& digest : listed) EXPECT_TRUE(known->Contains(digest)) << HexOfDigest(digest);
  for (const Sha256Digest& digest : unlisted) EXPECT_FALSE(known->Contains(digest)) << HexOfDigest(digest);
}

// A list read from its file in blocks: lines that span two blocks count
// whole, and a file that is missing fails with its error number.
TEST(KnownHashes, LoadsAListLargerThanOneReadBlock) {
  testing::TempDir dir;
  std::string text;
  int64_t lines = 0;
  // A line takes about 92 bytes, so 9 MiB come to a little over 100,000 lines. The hashes are
  // those of the numbers 0 to lines - 1.
  for (; text.size() < (9u << 20); ++lines)
    text += HexOfDigest(Sha256Of(std::to_string(lines))) + "  /collection/sample-" + std::to_string(lines) + "\r\n";
  text += "trailer\n";
  testing::WriteFile(dir / "list.txt", text);
  StatusOr<KnownHashes> known = KnownHashes::Load(dir / "list.txt");
  ASSERT_TRUE(known.ok()) << known.code();
  // A line torn at the edge of a block would lower this count or raise the number of skipped lines
  // above the one trailer.
  EXPECT_EQ(known->hashes(), lines);
  EXPECT_EQ(known->skipped_lines(), 1);
  // Every 997th number gives about a hundred lookups spread over the whole list.
  for (int64_t n = 0; n < lines; n += 997) EXPECT_TRUE(known->Contains(Sha256Of(std::to_string(n)))) << n;
  // The loop stopped before it hashed this number, so it is the first one not in the list.
  EXPECT_FALSE(known->Contains(Sha256Of(std::to_string(lines))));

  const StatusOr<KnownHashes> missing = KnownHashes::Load(dir / "none.txt");
  EXPECT_FALSE(missing.ok());
  // 2 is ENOENT.
  EXPECT_EQ(missing.code(), 2);

  // Memory for the hashes that cannot be had fails the load.
  FailBlocksOverForTesting(1u << 20);
  // The same file loaded above, so only the limit of 1 MiB can make this fail: over 100,000
  // digests of 32 bytes need more than 3 MB.
  const StatusOr<KnownHashes> short_of_memory = KnownHashes::Load(dir / "list.txt");
  // The limit belongs to no object that would undo it, so it is lifted before the checks, or later
  // loads would fail as well.
  FailBlocksOverForTesting(SIZE_MAX);
  EXPECT_FALSE(short_of_memory.ok());
  // 12 is ENOMEM.
  EXPECT_EQ(short_of_memory.code(), 12);
}

}  // namespace
}  // namespace kyt
