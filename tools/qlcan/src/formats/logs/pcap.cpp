/*
 * Reads Linux CAN frames from pcap and pcapng captures and writes them as pcap. The first Next
 * call runs Start, which tells the two forms apart; from then on NextRecord or NextBlock cuts out
 * one packet, works out its time and channel, and has DecodeCanPacket fill in the frame.
 * PcapWriter goes the other way through EncodeCanPacket. Capture fields follow the byte order
 * found in the file, but the identifier inside a packet is big-endian in either case. A fatal
 * failure ends the reading, while after any other the source already stands at the next packet or
 * block.
 */
#include "pcap.h"

#include <cstring>
#include <vector>

#include "log_formats.h"

namespace qlcli::logs {
namespace {

constexpr uint32_t kMaxPacket = 262144;    // what tcpdump takes as the largest snapshot
constexpr uint32_t kMaxBlock = 16u << 20;  // a pcapng block larger than this is no capture
// Reads the same in both byte orders, so a section header is recognised before its byte order is
// known.
constexpr uint32_t kPcapngSection = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

// Each byte is widened before the shift; as a plain int, a high byte shifted by 24 would run into
// the sign bit.
uint32_t Be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

void PutLe32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(value >> shift & 0xFF);
}

// Reads exactly `size` bytes unless the source ends first; returns how many came.
std::size_t ReadFull(ByteSource& source, char* buffer, std::size_t size) {
  std::size_t got = 0;
  // A short read is no end of the source, as a pipe hands out what it has; only 0 stops the loop.
  while (got < size) {
    std::size_t n = source.Read(buffer + got, size - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// One capture interface. Pcapng packets name theirs by its position in the list, and a pcap file
// has a single one. The default of a million units per second holds when an interface block gives
// no resolution.
struct Interface {
  uint32_t linkType = 0;
  uint64_t unitsPerSecond = 1000000;
  std::string name;
  uint16_t channel = 1;
};

// Keeps the byte order, the interfaces and the position between calls. packet_ is reused for each
// packet or block, so views into it last only until the next one is read.
class PcapReader : public LogReader {
 public:
  explicit PcapReader(ByteSource& source) : source_(source) {}

  ReadStatus Next(LogRecord& record, Unreadable& unreadable) override {
    if (ended_) return ReadStatus::kEnd;
    if (!started_) {
      started_ = true;
      if (const char* bad = Start()) return Fail(unreadable, bad, true);
    }
    return pcapng_ ? NextBlock(record, unreadable) : NextRecord(record, unreadable);
  }

 private:
  // Reports where the packet or block began, not where reading stopped. A fatal failure sets
  // ended_, so the next call returns kEnd.
  ReadStatus Fail(Unreadable& unreadable, std::string why, bool fatal) {
    unreadable.line = 0;
    unreadable.offset = objectOffset_;
    unreadable.text = {};
    unreadable.why = std::move(why);
    unreadable.fatal = fatal;
    if (fatal) ended_ = true;
    return ReadStatus::kUnreadable;
  }

  // All reads go through here, which keeps offset_ equal to the bytes taken from the source.
  std::size_t Take(char* buffer, std::size_t size) {
    std::size_t n = ReadFull(source_, buffer, size);
    offset_ += n;
    return n;
  }

  uint32_t U32(const unsigned char* p) const { return bigEndian_ ? Be32(p) : Le32(p); }
  uint16_t U16(const unsigned char* p) const {
    return static_cast<uint16_t>(bigEndian_ ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
  }

  // Returns null on success, else the reason. Only four bytes are read at first, because a pcapng
  // file has no 24-byte file header; there they belong to the first block and wait in pending_ for
  // NextBlock.
  const char* Start() {
    unsigned char header[24];
    std::size_t n = Take(reinterpret_cast<char*>(header), 4);
    if (n < 4) return "too short for a capture file";
    if (Le32(header) == kPcapngSection) {
      pcapng_ = true;
      std::memcpy(pending_, header, 4);
      havePending_ = true;
      return nullptr;
    }
    if (Take(reinterpret_cast<char*>(header) + 4, 20) < 20) return "the file header is cut off";
    uint32_t magic = Le32(header);
    if (magic == 0xA1B2C3D4 || magic == 0xA1B23C4D) {
      bigEndian_ = false;
    } else if (Be32(header) == 0xA1B2C3D4 || Be32(header) == 0xA1B23C4D) {
      bigEndian_ = true;
      magic = Be32(header);
    } else {
      return "no pcap or pcapng file (its first bytes are no capture's magic number)";
    }
    Interface one;
    one.unitsPerSecond = magic == 0xA1B23C4D ? 1000000000 : 1000000;
    // Only the low 28 bits are the link type; the bits above can carry other information about the
    // frames.
    one.linkType = U32(header + 20) & 0x0FFFFFFF;
    if (one.linkType != kLinkTypeCanSocketCan) {
      // The text is kept in a member because the returned pointer must outlive this call.
      linkError_ = "the capture's link type is " + std::to_string(one.linkType) +
                   ", not 227 (Linux CAN frames)";
      return linkError_.c_str();
    }
    interfaces_.push_back(one);
    return nullptr;
  }

  ReadStatus NextRecord(LogRecord& record, Unreadable& unreadable) {
    objectOffset_ = offset_;
    unsigned char header[16];
    std::size_t n = Take(reinterpret_cast<char*>(header), 16);
    // Nothing at all at a packet boundary is the regular end; 1 to 15 bytes are a header cut
    // short.
    if (n == 0) {
      ended_ = true;
      return ReadStatus::kEnd;
    }
    if (n < 16) return Fail(unreadable, "the capture ends inside a packet header", true);
    uint32_t length = U32(header + 8);
    // Checked before the resize, so that a damaged length cannot ask for gigabytes.
    if (length > kMaxPacket) {
      return Fail(unreadable,
                  "a packet of " + std::to_string(length) + " bytes, more than a capture holds",
                  true);
    }
    packet_.resize(length);
    if (Take(packet_.data(), length) < length) {
      return Fail(unreadable, "the capture ends inside a packet", true);
    }
    const Interface& interface = interfaces_.front();
    // The quotient below is 1000 for microsecond files and 1 for nanosecond files: a fraction of
    // 250000 microseconds becomes 250000000 ns. The seconds are widened first, and even the
    // largest 32-bit value times 1000000000 fits in int64_t.
    uint64_t fraction = U32(header + 4);
    record.nanos = static_cast<int64_t>(U32(header)) * 1000000000 +
                   static_cast<int64_t>(fraction * (1000000000 / interface.unitsPerSecond));
    return Packet(interface, record, unreadable);
  }

  ReadStatus Packet(const Interface& interface, LogRecord& record, Unreadable& unreadable) {
    if (interface.linkType != kLinkTypeCanSocketCan) {
      return Fail(unreadable,
                  "a packet of link type " + std::to_string(interface.linkType) + ", no CAN frame",
                  false);
    }
    if (const char* bad = DecodeCanPacket(packet_, record)) return Fail(unreadable, bad, false);
    record.timeKnown = true;
    // In a pcap file this is the default interface: channel 1 without a name.
    record.channel = interface.channel;
    record.channelName = interface.name;
    return ReadStatus::kRecord;
  }

  ReadStatus NextBlock(LogRecord& record, Unreadable& unreadable) {
    for (;;) {
      // The four bytes kept by Start are already counted in offset_ but belong to this block, so
      // the first block gets offset 0.
      objectOffset_ = offset_ - (havePending_ ? 4 : 0);
      unsigned char head[8];
      std::size_t have = 0;
      if (havePending_) {
        std::memcpy(head, pending_, 4);
        havePending_ = false;
        have = 4;
      }
      have += Take(reinterpret_cast<char*>(head) + have, 8 - have);
      if (have == 0) {
        ended_ = true;
        return ReadStatus::kEnd;
      }
      if (have < 8) return Fail(unreadable, "the capture ends inside a block header", true);
      uint32_t type = Le32(head);
      // This must come before the length is read, since a new section may switch the byte order.
      if (type == kPcapngSection) {
        // The byte order comes from the section's own magic number.
        unsigned char magic[4];
        if (Take(reinterpret_cast<char*>(magic), 4) < 4) {
          return Fail(unreadable, "the capture ends inside a section header", true);
        }
        if (Le32(magic) == kByteOrderMagic) {
          bigEndian_ = false;
        } else if (Be32(magic) == kByteOrderMagic) {
          bigEndian_ = true;
        } else {
          return Fail(unreadable, "a pcapng section header of unknown byte order", true);
        }
        // Packets count interfaces from the start of their own section. channels_ is kept, so
        // names in later sections are numbered by the same map.
        interfaces_.clear();
      }
      type = U32(head);
      uint32_t total = U32(head + 4);
      // Bytes of the block read so far: type and length, and in a section header the magic number
      // too. The trailing length needs four more, hence the last test below. A section header of
      // 28 bytes leaves a body of 16, of which 12 are content.
      std::size_t already = type == kPcapngSection ? 12 : 8;
      if (total < 12 || total % 4 != 0 || total > kMaxBlock || total < already + 4) {
        return Fail(unreadable, "a pcapng block of a bad length (" + std::to_string(total) + ")",
                    true);
      }
      std::size_t body = total - already;  // with the trailing length
      packet_.resize(body);
      if (Take(packet_.data(), body) < body) {
        return Fail(unreadable, "the capture ends inside a block", true);
      }
      const auto* p = reinterpret_cast<const unsigned char*>(packet_.data());
      // Leaves out the trailing length, so that it is not taken for packet data or options.
      std::size_t size = body - 4;
      if (type == 1) {  // interface description
        // Fatal, because going on without this interface would shift the index of those after it.
        if (size < 8) return Fail(unreadable, "an interface block too short", true);
        Interface interface;
        interface.linkType = U16(p);
        interface.channel = static_cast<uint16_t>(interfaces_.size() + 1);
        ReadOptions(p + 8, size - 8, [&](uint16_t code, const unsigned char* value, uint16_t n) {
          if (code == 2) {
            interface.name.assign(reinterpret_cast<const char*>(value), n);
            // A NUL left at the end would hide the digits that ChannelMap looks for in a name such
            // as can1.
            while (!interface.name.empty() && interface.name.back() == '\0')
              interface.name.pop_back();
          } else if (code == 9 && n >= 1) {
            // The top bit chooses powers of two over powers of ten, the rest is the exponent: 6
            // gives 1000000 units per second, 0x8A gives 1024. The test before each multiplication
            // prevents overflow; an exponent above 18 for ten, or above 57 for two, keeps the
            // default.
            uint8_t v = value[0];
            uint64_t units = 1;
            bool ok = true;
            for (int i = 0; i < (v & 0x7F) && ok; ++i) {
              ok = units <= 1000000000000000000ull / 10;
              units *= (v & 0x80) ? 2 : 10;
            }
            if (ok && units > 0) interface.unitsPerSecond = units;
          }
        });
        // A name decides the channel; without one the position does, so the first interface is
        // channel 1.
        if (!interface.name.empty()) interface.channel = channels_.Number(interface.name);
        // The limit keeps out an interface whose position plus one would wrap to channel 0.
        // Packets that refer to one left out are reported as having no described interface.
        if (interfaces_.size() < 65535) interfaces_.push_back(interface);
        continue;
      }
      if (type != 6 && type != 3) continue;  // other blocks: statistics, names, comments
      uint32_t index = 0;
      uint64_t stamp = 0;
      std::size_t captured = 0, at = 0;
      // Type 6 has 20 fixed bytes: interface, two halves of the time stamp, captured length and
      // original length. Type 3 has only the original length, so the data is that long or as long
      // as the block allows, and it belongs to interface 0.
      if (type == 6) {
        if (size < 20) return Fail(unreadable, "a packet block too short", false);
        index = U32(p);
        stamp = uint64_t{U32(p + 4)} << 32 | U32(p + 8);
        captured = U32(p + 12);
        at = 20;
      } else {
        if (size < 4) return Fail(unreadable, "a packet block too short", false);
        captured = std::min<std::size_t>(U32(p), size - 4);
        at = 4;
      }
      // size is at least at after the checks above, so the subtraction cannot wrap.
      if (captured > size - at) return Fail(unreadable, "a packet longer than its block", false);
      if (index >= interfaces_.size()) {
        return Fail(unreadable, "a packet of an interface not described before it", false);
      }
      const Interface& interface = interfaces_[index];
      record.direction = Direction::kRx;
      if (type == 6) {
        // Options follow the data padded to a multiple of four: 13 captured bytes take up 16, so
        // the options start at 36.
        std::size_t options = at + (captured + 3) / 4 * 4;
        if (options < size) {
          ReadOptions(p + options, size - options,
                      [&](uint16_t code, const unsigned char* value, uint16_t n) {
                        // The low two bits of the flags option give the direction, and 2 means
                        // outbound. Anything else, or no such option, leaves kRx.
                        if (code == 2 && n == 4 && (U32(value) & 3) == 2) {
                          record.direction = Direction::kTx;
                        }
                      });
        }
      }
      // Whole seconds are split off so that the product stays within 64 bits. With a million units
      // per second, stamp 1700000000250000 gives 1700000000 seconds and a rest of 250000, which is
      // 250000000 ns. The rest goes through long double because at finer resolutions rest times
      // 1e9 would overflow an integer.
      uint64_t seconds = stamp / interface.unitsPerSecond;
      uint64_t rest = stamp % interface.unitsPerSecond;
      if (seconds > 9000000000) {  // nanoseconds of 64 bits end in the year 2262
        return Fail(unreadable, "a packet time stamp beyond the year 2255", false);
      }
      record.nanos = static_cast<int64_t>(
          seconds * 1000000000 +
          static_cast<uint64_t>(static_cast<long double>(rest) * 1e9L / interface.unitsPerSecond));
      std::string_view bytes(packet_.data() + at, captured);
      if (interface.linkType != kLinkTypeCanSocketCan) {
        return Fail(
            unreadable,
            "a packet of link type " + std::to_string(interface.linkType) + ", no CAN frame",
            false);
      }
      Direction direction = record.direction;
      if (const char* bad = DecodeCanPacket(bytes, record)) return Fail(unreadable, bad, false);
      record.direction = direction;
      // A type 3 block carries no time, so nanos is 0 and marked as unknown.
      record.timeKnown = type == 6;
      record.channel = interface.channel;
      record.channelName = interface.name;
      return ReadStatus::kRecord;
    }
  }

  // Calls each with the code, value and unpadded length of every option until code 0, or until one
  // would reach past the area; the latter ends the walk without an error. A value of 5 bytes takes
  // up 8, so the next option starts 12 bytes on.
  template <class Each>
  void ReadOptions(const unsigned char* p, std::size_t size, Each&& each) const {
    std::size_t at = 0;
    while (at + 4 <= size) {
      uint16_t code = U16(p + at);
      uint16_t length = U16(p + at + 2);
      if (code == 0 || at + 4 + length > size) break;
      each(code, p + at + 4, length);
      at += 4 + (length + 3u) / 4 * 4;
    }
  }

  ByteSource& source_;
  bool started_ = false, ended_ = false, pcapng_ = false, bigEndian_ = false;
  unsigned char pending_[4]{};
  bool havePending_ = false;
  uint64_t offset_ = 0, objectOffset_ = 0;
  std::vector<Interface> interfaces_;
  std::string packet_;
  std::string linkError_;
  ChannelMap channels_;
};

// The constructor writes the file header, so a log without records still gives a complete, empty
// capture.
class PcapWriter : public LogWriter {
 public:
  explicit PcapWriter(ByteSink& sink) : sink_(sink) {
    std::string header;
    PutLe32(header, 0xA1B2C3D4);                   // microsecond time stamps
    // The explicit length is needed because the literal holds NUL bytes and would otherwise end at
    // the first.
    header += std::string("\x02\x00\x04\x00", 4);  // version 2.4
    PutLe32(header, 0);                            // time zone offset
    PutLe32(header, 0);                            // time stamp accuracy
    PutLe32(header, 72);                           // snapshot length: a CAN FD frame whole
    PutLe32(header, kLinkTypeCanSocketCan);
    sink_.Write(header);
  }

  void Write(const LogRecord& record) override {
    std::string packet = EncodeCanPacket(record);
    // The format has no negative times, so they become 0. Parts of a microsecond are dropped: 1999
    // ns is written as 1.
    int64_t micros = record.nanos > 0 ? record.nanos / 1000 : 0;
    std::string out;
    out.reserve(16 + packet.size());
    PutLe32(out, static_cast<uint32_t>(micros / 1000000));
    PutLe32(out, static_cast<uint32_t>(micros % 1000000));
    // Captured and original length are the same, as no packet is shortened.
    PutLe32(out, static_cast<uint32_t>(packet.size()));
    PutLe32(out, static_cast<uint32_t>(packet.size()));
    out += packet;
    sink_.Write(out);
  }

 private:
  ByteSink& sink_;
};

}  // namespace

// Returns null or a fixed text saying what is wrong. Time, direction and channel are left to the
// caller, and after a failure the record may be partly overwritten.
const char* DecodeCanPacket(std::string_view packet, LogRecord& record) {
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  if (packet.size() < 8) return "a packet shorter than the 8 bytes of a CAN frame's header";
  uint32_t word = Be32(p);
  uint8_t length = p[4], flags = p[5], reserved = p[6], len8 = p[7];
  if ((length & 0x80) != 0 && packet.size() >= 12 && (flags & 0x80) != 0) {
    return "a CAN XL frame, which logs here do not hold";
  }
  // The FD flag counts only if the other header bytes fit it. A packet of 72 bytes, 8 of header
  // and 64 of data, is taken as CAN FD even without the flag.
  bool fd = ((flags & 0x04) != 0 && (flags & ~0x07) == 0 && reserved == 0 && len8 == 0) ||
            packet.size() == 72;
  record.fd = false;
  record.brs = record.esi = false;
  record.extended = (word & 0x80000000u) != 0;
  record.type = FrameType::kData;
  // The error bit is tested before the remote bit, so a frame with both is an error frame. The
  // mask below strips all three flag bits, leaving the error class bits in id.
  if (!fd && (word & 0x20000000u) != 0) {
    record.type = FrameType::kError;
    record.extended = false;
    record.id = word & 0x1FFFFFFF;
  } else {
    record.id = word & 0x1FFFFFFF;
    if (!record.extended && record.id > 0x7FF) return "a standard identifier above 7FF";
    if (!fd && (word & 0x40000000u) != 0) record.type = FrameType::kRemote;
  }
  if (fd) {
    if (!IsFdLength(length)) return "a CAN FD frame of a length no CAN FD frame has";
    record.fd = true;
    record.brs = (flags & 1) != 0;
    record.esi = (flags & 2) != 0;
  } else if (length > 8) {
    return "a classic frame of more than 8 bytes";
  }
  record.length = length;
  // A remote frame's length is what it requests, so no data bytes are expected after the header.
  std::size_t carried = record.type == FrameType::kRemote ? 0 : length;
  if (packet.size() < 8 + carried) return "a packet cut off inside its data";
  // Callers may reuse a record, so bytes of an earlier, longer payload must not remain.
  record.data.fill(0);
  std::memcpy(record.data.data(), p + 8, carried);
  record.dlc = fd ? LengthToDlc(length) : length;
  // A raw code survives only with 8 data bytes: length 8 and len8 13 give dlc 13, while length
  // stays 8.
  if (!fd && length == 8 && len8 >= 9 && len8 <= 15) record.dlc = len8;
  return nullptr;
}

// The reverse of DecodeCanPacket. The packet has a fixed size, 72 bytes for CAN FD and 16
// otherwise, with unused bytes zero. fd counts only on data frames, so remote and error frames
// take the 16-byte form.
std::string EncodeCanPacket(const LogRecord& record) {
  bool fd = record.fd && record.type == FrameType::kData;
  std::string packet(fd ? 72 : 16, '\0');
  uint32_t word = record.id & 0x1FFFFFFF;
  if (record.type == FrameType::kError) {
    word |= 0x20000000u;
  } else {
    if (record.extended) word |= 0x80000000u;
    if (record.type == FrameType::kRemote) word |= 0x40000000u;
  }
  // Most significant byte first: the extended identifier 123 becomes 80 00 01 23 in hex.
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>(word >> (24 - 8 * i) & 0xFF);
  // The limit keeps the copy below within the packet, whatever length the record gives.
  std::size_t length = std::min<std::size_t>(record.length, fd ? 64 : 8);
  packet[4] = static_cast<char>(length);
  if (fd) {
    packet[5] = static_cast<char>(0x04 | (record.brs ? 1 : 0) | (record.esi ? 2 : 0));
  } else if (length == 8 && record.dlc >= 9 && record.dlc <= 15) {
    packet[7] = static_cast<char>(record.dlc);
  }
  if (record.type != FrameType::kRemote) std::memcpy(packet.data() + 8, record.data.data(), length);
  return packet;
}

namespace {

// Tests the magic number alone. A capture of another link type is accepted here too, and its
// reader then reports the type it found.
bool SniffPcap(std::string_view head) {
  if (head.size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(head.data());
  uint32_t le = Le32(p), be = Be32(p);
  return le == kPcapngSection || le == 0xA1B2C3D4 || le == 0xA1B23C4D || be == 0xA1B2C3D4 ||
         be == 0xA1B23C4D;
}

std::unique_ptr<LogReader> ReadPcap(ByteSource& source) {
  return MakePcapReader(source);
}

}  // namespace

// The reader keeps a reference, so the source must outlive it.
std::unique_ptr<LogReader> MakePcapReader(ByteSource& source) {
  return std::make_unique<PcapReader>(source);
}

std::unique_ptr<LogWriter> MakePcapWriter(ByteSink& sink) {
  return std::make_unique<PcapWriter>(sink);
}

// Both capture forms share this entry, but writing gives pcap only, so copying a nanosecond
// capture drops the digits below a microsecond.
FormatInfo PcapFormat() {
  FormatInfo info;
  info.name = "pcap";
  info.extension = ".pcap";
  info.holds =
      "pcap and pcapng of Linux CAN frames (link type 227), either byte order, us or ns stamps; "
      "classic, CAN FD (BRS, ESI), remote, error frames, raw DLC; written as pcap, microseconds";
  info.reader = ReadPcap;
  info.writer = MakePcapWriter;
  info.sniff = SniffPcap;
  return info;
}

}  // namespace qlcli::logs
