// Captures of Linux CAN frames (link type 227), as tcpdump, Wireshark and dump write them: classic
// pcap in either byte order with microsecond or nanosecond stamps, and pcapng (section, interface
// and packet blocks; an interface's name and time resolution kept). Each packet is Linux's frame:
// the identifier word big-endian (bit 31 extended, 30 remote, 29 error), the length, the FD flags
// (BRS 1, ESI 2, FDF 4), a reserved byte, the raw DLC 9-15 of a classic 8-byte frame, the data.
// Written: classic pcap, little-endian, microsecond stamps, 16 bytes a classic frame, 72 a CAN FD
// one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log_io.h"

namespace qlcli::logs {

inline constexpr uint32_t kLinkTypeCanSocketCan = 227;

std::unique_ptr<LogReader> MakePcapReader(ByteSource& source);
std::unique_ptr<LogWriter> MakePcapWriter(ByteSink& sink);

// One packet's bytes as a frame (fills identifier, type, flags, length, DLC, data); nullptr or
// the reason it is none.
const char* DecodeCanPacket(std::string_view packet, LogRecord& record);
// The packet of a frame: 16 bytes, or 72 for CAN FD.
std::string EncodeCanPacket(const LogRecord& record);

}  // namespace qlcli::logs
