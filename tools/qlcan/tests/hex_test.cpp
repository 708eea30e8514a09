/*
 * Checks how firmware images are read from Intel HEX text or raw bytes and then cut into blocks.
 * ParseIntelHex and ImageFromBinary both give an ImageResult, holding either an image of address
 * segments or an error text, and CutBlocks splits such an image into pieces of limited size. Most
 * HEX input comes from Record, which computes valid checksums, so a refusal is due to the fault a
 * case is meant to show. Segments are expected sorted by address and joined where they touch,
 * whatever the order of the records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image.h"

namespace qlcli {
namespace {

// Builds a record with its checksum, so that tests state addresses and data, not arithmetic.
std::string Record(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
  // Byte count, offset with the high byte first, then type: offset 0x1000 gives 10 00. The count
  // is a single byte, so data must not exceed 255 bytes.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                                type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  // The checksum brings the sum of all bytes to zero modulo 256. Data 1, 2, 3 at offset 0 adds up
  // to 3 + 6 = 9, so it is F7. A sum of zero gives 0x100, which the cast turns into 0.
  bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  std::string text = ":";
  // Two digits and the terminating null.
  char pair[3];
  for (uint8_t b : bytes) {
    snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text + "\n";
}

const std::string kEnd = ":00000001FF\n";

TEST(IntelHex, ReadsAWellKnownFileWithCrLfAndLowerCase) {
  // Two data records of a classic example file, written as a DOS tool writes them.
  std::string text =
      ":10010000214601360121470136007EFE09D2190140\r\n"
      ":100110002146017e17c20001ff5f16002148011928\r\n"
      ":00000001ff\r\n";
  ImageResult result = ParseIntelHex(text);
  ASSERT_TRUE(result.Ok()) << result.error;
  // The first record fills 0x100 to 0x10F and the second starts at 0x110, so they become one
  // segment.
  ASSERT_EQ(result.image.segments.size(), 1u);
  EXPECT_EQ(result.image.segments[0].address, 0x100u);
  ASSERT_EQ(result.image.segments[0].bytes.size(), 32u);
  EXPECT_EQ(result.image.segments[0].bytes[0], 0x21);
  EXPECT_EQ(result.image.segments[0].bytes[16], 0x21);
  // The last data byte, not the checksum 28 that follows it in the record.
  EXPECT_EQ(result.image.segments[0].bytes[31], 0x19);
  EXPECT_EQ(result.image.ByteCount(), 32u);
}

TEST(IntelHex, AppliesLinearAndSegmentBasesAndKeepsTheStartAddress) {
  // Type 04 gives the upper 16 bits, so 0x0800 puts offset 0x1000 at 0x08001000. The later type 02
  // replaces that base rather than adding to it. Its data ends up at the lower address and so
  // comes first in the image.
  std::string text = Record(0x04, 0, {0x08, 0x00}) + Record(0x00, 0x1000, {1, 2}) +
                     Record(0x02, 0, {0x12, 0x34}) + Record(0x00, 0x0010, {3}) +
                     Record(0x05, 0, {0x08, 0x00, 0x01, 0x23}) + kEnd;
  ImageResult result = ParseIntelHex(text);
  ASSERT_TRUE(result.Ok()) << result.error;
  ASSERT_EQ(result.image.segments.size(), 2u);
  EXPECT_EQ(result.image.segments[0].address, 0x12350u);  // 0x1234 << 4 + 0x10
  EXPECT_EQ(result.image.segments[0].bytes, std::vector<uint8_t>{3});
  EXPECT_EQ(result.image.segments[1].address, 0x08001000u);
  EXPECT_EQ(result.image.segments[1].bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(result.image.startAddress, 0x08000123u);
}

TEST(IntelHex, SegmentAddressingWrapsInsideItsSegment) {
  // The base is 0x1000 << 4 = 0x10000. The first byte lands at 0x1FFFF, then the offset wraps from
  // 0xFFFF to 0, which puts the second at 0x10000 instead of 0x20000. One record therefore yields
  // two segments.
  std::string text = Record(0x02, 0, {0x10, 0x00}) + Record(0x00, 0xFFFF, {0xAA, 0xBB}) + kEnd;
  ImageResult result = ParseIntelHex(text);
  ASSERT_TRUE(result.Ok()) << result.error;
  ASSERT_EQ(result.image.segments.size(), 2u);
  EXPECT_EQ(result.image.segments[0].address, 0x10000u);
  EXPECT_EQ(result.image.segments[0].bytes, std::vector<uint8_t>{0xBB});
  EXPECT_EQ(result.image.segments[1].address, 0x1FFFFu);
}

TEST(IntelHex, MergesTouchingRecordsInAnyOrder) {
  // The second record ends at 4, exactly where the first begins, so both join. The gap from 6 to
  // 0xF keeps the third apart.
  std::string text = Record(0x00, 0x0004, {5, 6}) + Record(0x00, 0x0000, {1, 2, 3, 4}) +
                     Record(0x00, 0x0010, {9}) + kEnd;
  ImageResult result = ParseIntelHex(text);
  ASSERT_TRUE(result.Ok()) << result.error;
  ASSERT_EQ(result.image.segments.size(), 2u);
  EXPECT_EQ(result.image.segments[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(result.image.segments[1].address, 0x10u);
}

TEST(IntelHex, TakesTheLastByteBelowFourGigabytes) {
  std::string text = Record(0x04, 0, {0xFF, 0xFF}) + Record(0x00, 0xFFFF, {0x42}) + kEnd;
  ImageResult result = ParseIntelHex(text);
  ASSERT_TRUE(result.Ok()) << result.error;
  // The byte itself fits, but the address after it is 0x100000000, so a range check on the end
  // needs more than 32 bits.
  EXPECT_EQ(result.image.segments[0].address, 0xFFFFFFFFu);
}

struct Refusal {
  const char* name;
  std::string text;
  const char* reason;  // a piece of the message
};

TEST(IntelHex, RefusesBrokenFilesNamingLineAndReason) {
  std::string good = Record(0x00, 0, {1, 2, 3});
  std::string badSum = good;
  // The text ends in a newline, so the second character from the end is the last checksum digit.
  // Swapping in 0 or 1 always changes it and keeps it a hex digit: F7 becomes F0.
  badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
  // The count mismatch record has a correct checksum, 03 + 01 + FC = 0x100, so only its count is
  // at fault. In the case beyond 32 bits the first byte still fits at 0xFFFFFFFF, and the message
  // names the second. The overlap is reported at the later record, whose address 0x12 lies within
  // 0x10 to 0x13.
  const Refusal cases[] = {
      {"checksum", good + badSum + kEnd, "line 2: bad checksum"},
      {"no colon", good + "10000000\n" + kEnd, "line 2: a record must start with ':'"},
      {"odd digits", ":0000000\n" + kEnd, "line 1: odd number"},
      {"not hex", ":0G000001FF\n", "line 1: not a hex digit"},
      {"too short", ":0000FF\n", "line 1: record too short"},
      {"count mismatch", ":0300000001FC\n" + kEnd, "line 1: byte count says 3"},
      {"type 03", Record(0x03, 0, {0, 0, 0, 0}) + kEnd, "line 1: unsupported record type 03"},
      {"eof with data", Record(0x01, 0, {1}), "line 1: end-of-file record carries data"},
      {"after eof", good + kEnd + good, "line 3: record after the end-of-file record"},
      {"no eof", good, "no end-of-file record"},
      {"bad 04", Record(0x04, 0, {1}) + kEnd, "line 1: extended linear address record"},
      {"bad 02", Record(0x02, 0, {1, 2, 3}) + kEnd, "line 1: extended segment address record"},
      {"bad 05", Record(0x05, 0, {1, 2}) + kEnd, "line 1: start linear address record"},
      {"beyond 32 bits", Record(0x04, 0, {0xFF, 0xFF}) + Record(0x00, 0xFFFF, {1, 2}) + kEnd,
       "line 2: data at 0x100000000 lies beyond 32-bit addresses"},
      {"overlap", Record(0x00, 0x10, {1, 2, 3, 4}) + Record(0x00, 0x12, {9}) + kEnd,
       "line 2: data at 0x00000012 overlaps"},
      {"no data", Record(0x04, 0, {0, 1}) + kEnd, "the image holds no data"},
      {"empty file", "", "no end-of-file record"},
  };
  for (const Refusal& refusal : cases) {
    ImageResult result = ParseIntelHex(refusal.text);
    EXPECT_FALSE(result.Ok()) << refusal.name;
    EXPECT_NE(result.error.find(refusal.reason), std::string::npos)
        << refusal.name << ": got '" << result.error << "'";
  }
}

TEST(BinaryImage, PlacesTheBytesAtTheBaseUpToTheLastAddress) {
  std::vector<uint8_t> bytes(256, 0x5A);
  // 0xFFFFFF00 + 256 is exactly 0x100000000, so the last byte sits at 0xFFFFFFFF. A base one
  // higher pushes it out.
  ImageResult fits = ImageFromBinary(bytes, 0xFFFFFF00u);
  ASSERT_TRUE(fits.Ok()) << fits.error;
  EXPECT_EQ(fits.image.segments[0].address, 0xFFFFFF00u);
  EXPECT_EQ(fits.image.ByteCount(), 256u);

  ImageResult tooLarge = ImageFromBinary(bytes, 0xFFFFFF01u);
  EXPECT_NE(tooLarge.error.find("image too large"), std::string::npos) << tooLarge.error;
  // The base has to be checked at 64 bits: cut to 32 it would become 0 and be accepted.
  EXPECT_FALSE(ImageFromBinary(bytes, uint64_t{1} << 32).Ok());
  EXPECT_NE(ImageFromBinary({}, 0).error.find("no data"), std::string::npos);
}

TEST(Blocks, CutSegmentsIntoBlocksOfAtMost182BytesInAddressOrder) {
  Image image;
  // 365 is 2 * 182 + 1, which leaves a block of a single byte.
  std::vector<uint8_t> first(365);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  image.segments.push_back({0x1000, first});
  image.segments.push_back({0x2000, {7}});

  std::vector<Block> blocks = CutBlocks(image);
  ASSERT_EQ(blocks.size(), 4u);
  // The one-byte block at 0x1000 + 364 is not filled up from the segment at 0x2000, since a block
  // covers consecutive addresses.
  const uint32_t addresses[] = {0x1000, 0x1000 + 182, 0x1000 + 364, 0x2000};
  const uint8_t counts[] = {182, 182, 1, 1};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].address, addresses[i]) << i;
    EXPECT_EQ(blocks[i].count, counts[i]) << i;
  }
  EXPECT_EQ(blocks[1].data[0], static_cast<uint8_t>(182));
  // The pattern repeats after 256 bytes, so the byte at index 364 holds 364 - 256 = 108.
  EXPECT_EQ(blocks[2].data[0], static_cast<uint8_t>(364));
  EXPECT_EQ(blocks[3].data[0], 7);
}

}  // namespace
}  // namespace qlcli
