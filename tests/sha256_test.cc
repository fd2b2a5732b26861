#include "engine/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/checksum.h"
#include "platform/file.h"
#include "platform/yara_rules.h"
#include "support/capture.h"

namespace kyt {
namespace {

// The test vectors of FIPS 180-2, and the empty message.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string message;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexOfDigest(Sha256Of(c.message)), c.hex) << c.message.size();
}

// One hash reused: pieces of any size give the digest of the whole, and a
// Reset forgets what came before.
TEST(Sha256, PiecesAndResetGiveTheDigestOfTheWhole) {
  std::string message;
  for (int i = 0; i < 300000; ++i) message += static_cast<char>(i * 7 + i / 251);
  Sha256 hash;
  hash.Update(reinterpret_cast<const uint8_t*>("left over"), 9);
  hash.Reset();
  for (size_t at = 0, piece = 1; at < message.size(); at += piece, piece = piece * 3 % 65537 + 1) {
    const size_t size = std::min(piece, message.size() - at);
    hash.Update(reinterpret_cast<const uint8_t*>(message.data() + at), size);
  }
  EXPECT_EQ(hash.Finish(), Sha256Of(message));
}

// The checksummer hashes in the same read as its checksum, for files in its
// first block, across many blocks, and scanned or not alike.
TEST(Sha256, TheChecksummerHashesWhatItReads) {
  testing::ScratchDir dir;
  testing::PutFile(dir / "any.yar", "rule any_mz { strings: $a = \"MZ\" condition: $a }");
  StatusOr<std::unique_ptr<ScanRules>> rules = ScanRules::Load(dir / "any.yar");
  ASSERT_TRUE(rules.ok()) << rules.status().text();
  FileChecksummer plain;
  FileChecksummer scanning(rules->get());
  for (size_t size : {size_t{0}, size_t{5}, size_t{4096}, size_t{4097}, FileChecksummer::kBufferSize,
                      FileChecksummer::kBufferSize * 3 + 17}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + i / 7);
    const std::string path = dir / ("f" + std::to_string(size));
    testing::PutFile(path, content);
    for (FileChecksummer* reader : {&plain, &scanning}) {
      for (ReadPlan plan : {ReadPlan::kHeadFirst, ReadPlan::kWhole}) {
        for (HashPlan hash_plan : {HashPlan::kWhileReading, HashPlan::kOnRequest}) {
          StatusOr<FileHandle> file = OpenRegularForReading(path);
          ASSERT_TRUE(file.ok()) << path;
          ASSERT_TRUE(reader->Begin(std::move(file).value(), size, plan).ok()) << size;
          const StatusOr<uint32_t> crc = reader->FinishCrc(hash_plan);
          ASSERT_TRUE(crc.ok()) << size;
          EXPECT_EQ(*crc, CrcOfBuffer(content.data(), content.size())) << size;
          // Only a scanning reader hashes what it reads without being asked.
          EXPECT_EQ(reader->hashed(), hash_plan == HashPlan::kWhileReading || reader == &scanning) << size;
          const StatusOr<Sha256Digest> sha256 = reader->HashOnRequest();
          ASSERT_TRUE(sha256.ok()) << size;
          EXPECT_EQ(*sha256, Sha256Of(content)) << size << (reader == &scanning ? " scanned" : "");
          EXPECT_EQ(reader->sha256(), Sha256Of(content)) << size;
        }
      }
    }
  }
}

// A file cut short between its read and the hash asked for after it fails
// the hash: its bytes are no longer those that were summed.
TEST(Sha256, AHashOnRequestOfAFileCutShortFails) {
  testing::ScratchDir dir;
  const std::string path = dir / "cut";
  const std::string content(FileChecksummer::kBufferSize * 2, 'x');
  testing::PutFile(path, content);
  FileChecksummer reader;
  StatusOr<FileHandle> file = OpenRegularForReading(path);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(reader.Begin(std::move(file).value(), content.size(), ReadPlan::kWhole).ok());
  ASSERT_TRUE(reader.FinishCrc(HashPlan::kOnRequest).ok());
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  const StatusOr<Sha256Digest> sha256 = reader.HashOnRequest();
  EXPECT_FALSE(sha256.ok());
  EXPECT_EQ(sha256.code(), EIO);
  EXPECT_FALSE(reader.hashed());
}

}  // namespace
}  // namespace kyt
