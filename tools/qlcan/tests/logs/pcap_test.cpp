// Captures of Linux CAN frames: classic pcap of either byte order and stamp unit, pcapng, the
// writer's files read back.
#include "pcap.h"

#include <gtest/gtest.h>

#include "log_test_util.h"

namespace qlcli::logs {
namespace {

using testing::Item;
using testing::ReadAll;
using testing::Summary;

// Builds captures in memory, field by field, and compares the summaries of what a reader makes of
// them. Packet lays out one Linux CAN frame, Sample pairs such frames with their expected
// summaries, and Bytes puts the capture's own fields around them in either byte order. Read then
// runs the result through MakePcapReader, at most chunk bytes a read. The writing test passes the
// frames on to MakePcapWriter, reads its output again and looks at single bytes in it.
std::vector<Item> Read(std::string_view bytes, std::size_t chunk = 1 << 20) {
  return ReadAll(
      bytes, [](ByteSource& source) { return MakePcapReader(source); }, chunk);
}

// Grows a byte string; each call returns the object, so that fields can be chained in file order.
// The flag big sets the order of U16 and U32 alone, and Raw copies bytes as they are.
struct Bytes {
  bool big = false;
  std::string out;
  Bytes& U32(uint32_t v) {
    // 0x1A2B3C4D goes out as 1A 2B 3C 4D when big is set, otherwise as 4D 3C 2B 1A.
    for (int i = 0; i < 4; ++i) {
      int shift = big ? 24 - 8 * i : 8 * i;
      out += static_cast<char>(v >> shift & 0xFF);
    }
    return *this;
  }
  Bytes& U16(uint16_t v) {
    out += static_cast<char>(big ? v >> 8 : v & 0xFF);
    out += static_cast<char>(big ? v & 0xFF : v >> 8);
    return *this;
  }
  Bytes& Raw(std::string_view bytes) {
    out += bytes;
    return *this;
  }
};

// Linux's frame: the identifier word big-endian whatever the file's order.
std::string Packet(uint32_t word, uint8_t length, uint8_t flags, uint8_t len8, std::string data,
                   std::size_t size) {
  // Eight header bytes come before the data: the identifier word, length, flags, a zero and the
  // raw DLC. The resize then fills with zeros up to size, 16 for a classic frame and 72 for CAN
  // FD, and would cut data that does not fit.
  std::string p;
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(word >> shift & 0xFF);
  p += static_cast<char>(length);
  p += static_cast<char>(flags);
  p += '\0';
  p += static_cast<char>(len8);
  p += data;
  p.resize(size, '\0');
  return p;
}

// The length is given because the first byte is zero: built from the bare literal, the string
// would be empty.
const std::string kFd12("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", 12);

// The two lists run in parallel: a summary belongs to the packet at the same index.
struct Packets {
  std::vector<std::string> bytes;
  std::vector<std::string> summaries;  // with the time left out
};

Packets Sample() {
  // The top bits of the identifier word mark extended (0x80000000), remote (0x40000000) and error
  // frames (0x20000000). In the flags, 1 is BRS, 2 ESI and 4 FDF, so 0x05 is a CAN FD frame with
  // BRS. The second packet has length 8 and raw DLC 0x0C, hence 8/12.
  return {
      {Packet(0x123, 4, 0, 0, "\xDE\xAD\xBE\xEF", 16),
       Packet(0x80000000u | 0x1F334455, 8, 0, 0x0C, "\x11\x22\x33\x44\x55\x66\x77\x88", 16),
       Packet(0x40000000u | 0x456, 3, 0, 0, "", 16),
       Packet(0x20000000u | 0x004, 8, 0, 0, std::string("\x00\x10\x00\x00\x00\x00\x00\x88", 8), 16),
       Packet(0x7FF, 12, 0x05, 0, std::string(kFd12), 72),
       Packet(0x80000000u | 0x100, 12, 0x02, 0, std::string(kFd12), 72),  // old writer: no FDF
       Packet(0x321, 2, 0x04, 0, "\x01\x02", 10)},                        // CAN FD cut to its data
      {"/1 Rx data 123 4/4 DEADBEEF", "/1 Rx data 1F334455x 8/12 1122334455667788",
       "/1 Rx remote 456 3/3 ", "/1 Rx error 4 8/8 0010000000000088",
       "/1 Rx fd+brs 7FF 12/9 000102030405060708090A0B",
       "/1 Rx fd+esi 100x 12/9 000102030405060708090A0B", "/1 Rx fd 321 2/2 0102"}};
}

TEST(Pcap, ReadsEitherByteOrderAndStampUnit) {
  Packets sample = Sample();
  for (bool big : {false, true}) {
    for (bool nanos : {false, true}) {
      Bytes file{big, {}};
      // The first word tells the reader both the byte order, by how its bytes lie, and the unit of
      // the stamps' fractions. The last word, 227, is the link type of Linux CAN frames.
      file.U32(nanos ? 0xA1B23C4D : 0xA1B2C3D4).U16(2).U16(4).U32(0).U32(0).U32(262144).U32(227);
      for (std::size_t i = 0; i < sample.bytes.size(); ++i) {
        uint32_t fraction = nanos ? 123456789 : 123456;
        file.U32(1700000000 + static_cast<uint32_t>(i)).U32(fraction);
        file.U32(static_cast<uint32_t>(sample.bytes[i].size()))
            .U32(static_cast<uint32_t>(sample.bytes[i].size()));
        file.Raw(sample.bytes[i]);
      }
      // Reads of 7 bytes do not line up with the 24-byte file header or the 16-byte packet
      // headers, so the reader has to join fields from several reads.
      std::vector<Item> items = Read(file.out, 7);
      ASSERT_EQ(items.size(), sample.summaries.size()) << big << nanos;
      for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_TRUE(items[i].record) << items[i].why;
        // The frame's time is in nanoseconds in both cases, so a fraction of 123456 microseconds
        // must come out as 123456000.
        std::string time = std::to_string(1700000000 + i) + (nanos ? "123456789" : "123456000");
        EXPECT_EQ(Summary(items[i].frame), time + " " + sample.summaries[i]) << big << nanos;
      }
    }
  }
}

// A pcapng section as Wireshark writes it: section, interface (named, nanosecond stamps), an
// enhanced packet sent by the host, a simple packet.
std::string Pcapng(bool big) {
  Bytes b{big, {}};
  // A block's total length stands at its start and again at its end, here 28. The third word is
  // the byte order mark, and the length of all ones leaves the section's size open.
  b.U32(0x0A0D0D0A).U32(28).U32(0x1A2B3C4D).U16(1).U16(0).U32(0xFFFFFFFF).U32(0xFFFFFFFF).U32(28);
  // Interface: link type 227, options if_name "vcan1" and if_tsresol 9.
  b.U32(1).U32(8 + 8 + 12 + 8 + 4 + 4).U16(227).U16(0).U32(0);
  // An option's length leaves out its padding: the name is 5 bytes long but fills 8, the
  // resolution 1 byte but fills 4.
  b.U16(2)
      .U16(5)
      .Raw(std::string("vcan1\0\0\0", 8))
      .U16(9)
      .U16(1)
      .Raw(std::string("\x09\0\0\0", 4));
  // Code 0 with length 0 ends the options. The block's 44 bytes are 8 for type and length, 8
  // fixed, 12 and 8 for the two options, 4 for this end and 4 for the repeated length.
  b.U16(0).U16(0).U32(8 + 8 + 12 + 8 + 4 + 4);
  std::string packet = Packet(0x123, 2, 0, 0, "\xAB\xCD", 16);
  uint64_t stamp = 1700000000123456789ull;
  // The stamp is split into two words, the high one first in either byte order; only the bytes
  // within each word change places.
  b.U32(6).U32(8 + 20 + 16 + 8 + 4).U32(0).U32(static_cast<uint32_t>(stamp >> 32));
  b.U32(static_cast<uint32_t>(stamp)).U32(16).U32(16).Raw(packet);
  b.U16(2).U16(4).U32(2);  // epb_flags: outbound
  b.U32(8 + 20 + 16 + 8 + 4);
  // A simple packet block has no field for a stamp, an interface or flags. The reader must report
  // the time as unknown, take the section's interface, vcan1, and fall back to Rx.
  b.U32(3).U32(16 + 16).U32(16).Raw(Packet(0x124, 0, 0, 0, "", 16)).U32(16 + 16);
  return b.out;
}

TEST(Pcap, ReadsPcapngOfEitherByteOrder) {
  for (bool big : {false, true}) {
    std::vector<Item> items = Read(Pcapng(big), 5);
    ASSERT_EQ(items.size(), 2u) << big << " " << items[0].why;
    EXPECT_EQ(Summary(items[0].frame), "1700000000123456789 vcan1/2 Tx data 123 2/2 ABCD");
    EXPECT_EQ(Summary(items[1].frame), "- vcan1/2 Rx data 124 0/0 ");
  }
}

TEST(Pcap, WritesWhatItReads) {
  Packets sample = Sample();
  Bytes file;
  file.U32(0xA1B2C3D4).U16(2).U16(4).U32(0).U32(0).U32(72).U32(227);
  for (const std::string& packet : sample.bytes) {
    file.U32(1700000000).U32(5).U32(packet.size()).U32(packet.size()).Raw(packet);
  }
  std::vector<Item> first = Read(file.out);
  StringSink sink;
  std::unique_ptr<LogWriter> writer = MakePcapWriter(sink);
  for (const Item& item : first) writer->Write(item.frame);
  writer->Finish();
  std::vector<Item> again = Read(sink.Bytes());
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // The summaries include the time, so the 5 microseconds of the stamps must survive the writing
    // too.
    EXPECT_EQ(Summary(again[i].frame), Summary(first[i].frame));
  }
  // Linux's sizes: 16 bytes a classic frame, 72 a CAN FD one; FDF set on CAN FD.
  const std::string& out = sink.Bytes();
  EXPECT_EQ(out.substr(0, 4), std::string("\xD4\xC3\xB2\xA1", 4));
  // The file header is 24 bytes and a packet's captured length is 8 bytes into its own header. The
  // length is little-endian, so its low byte comes first.
  EXPECT_EQ(static_cast<unsigned char>(out[24 + 8]), 16);
  std::size_t at = 24;
  // The first four samples are classic frames of 16 bytes, each behind a 16-byte packet header.
  // This leads to 24 + 4 * 32 = 152, where the first CAN FD packet starts.
  for (int i = 0; i < 4; ++i) at += 16 + 16;
  EXPECT_EQ(static_cast<unsigned char>(out[at + 8]), 72);
  EXPECT_EQ(static_cast<unsigned char>(out[at + 16 + 5]), 0x05);
  // The raw DLC of the extended frame in its last header byte.
  EXPECT_EQ(static_cast<unsigned char>(out[24 + 32 + 16 + 7]), 0x0C);
}

TEST(Pcap, RefusesWhatIsNoCaptureOfCanFrames) {
  Bytes header;
  // Left without its last word, the link type, so that a case can add its own or cut the header
  // short.
  header.U32(0xA1B2C3D4).U16(2).U16(4).U32(0).U32(0).U32(72);
  const struct {
    std::string bytes;
    std::string why;
  } fatal[] = {
      {"hello world, no capture at all", "no pcap"},
      {std::string(header.out).append("\x01\0\0\0", 4), "link type is 1"},
      {header.out.substr(0, 10), "cut off"},
  };
  for (const auto& c : fatal) {
    std::vector<Item> items = Read(c.bytes);
    ASSERT_EQ(items.size(), 1u) << c.why;
    EXPECT_FALSE(items[0].record);
    EXPECT_TRUE(items[0].fatal);
    EXPECT_NE(items[0].why.find(c.why), std::string::npos) << items[0].why;
  }
  // A bad packet is passed over; a file cut inside one ends the reading.
  Bytes file;
  file.U32(0xA1B2C3D4).U16(2).U16(4).U32(0).U32(0).U32(72).U32(227);
  // Only 5 bytes, less than a frame's 8-byte header, though the capture's own lengths are right.
  // The reader can therefore find the next packet.
  file.U32(1).U32(0).U32(5).U32(5).Raw(std::string("\x00\x00\x01\x23\x01", 5));
  file.U32(2).U32(0).U32(16).U32(16).Raw(Packet(0x123, 9, 0, 0, "", 16));
  file.U32(3).U32(0).U32(16).U32(16).Raw(Packet(0x123, 1, 0, 0, "\x01", 16));
  // The packet header promises 16 bytes and the file ends after 9, so there is no next packet to
  // go on to.
  file.U32(4).U32(0).U32(16).U32(16).Raw(Packet(0x123, 1, 0, 0, "\x01", 16).substr(0, 9));
  std::vector<Item> items = Read(file.out);
  ASSERT_EQ(items.size(), 4u) << items[0].why << "/" << items[1].why << "/" << items[2].why;
  EXPECT_FALSE(items[0].record);
  EXPECT_FALSE(items[0].fatal);
  // The offset is that of the packet's header, right behind the file header, and not of its data
  // at 40.
  EXPECT_EQ(items[0].offset, 24u);
  EXPECT_FALSE(items[1].record);
  EXPECT_NE(items[1].why.find("more than 8"), std::string::npos);
  EXPECT_EQ(Summary(items[2].frame), "3000000000 /1 Rx data 123 1/1 01");
  EXPECT_TRUE(items[3].fatal);
  EXPECT_NE(items[3].why.find("ends inside a packet"), std::string::npos);
}

}  // namespace
}  // namespace qlcli::logs
