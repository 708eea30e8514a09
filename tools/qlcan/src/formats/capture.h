// Capture files that Wireshark and tshark open directly: classic pcap with microsecond time
// stamps and the link type of Linux CAN frames (227). Each packet is the 16-byte frame: the
// identifier word in network byte order (bit 31 extended), the data length (0 to 8), a flags
// byte and two reserved bytes (all 0 for classic CAN), and 8 data bytes, unused ones 0.
#pragma once

#include <cstdint>
#include <string>

#include "frame_text.h"

namespace qlcli {

inline constexpr uint32_t kLinkTypeCanSocketCan = 227;

// The 24-byte file header, little-endian.
std::string PcapFileHeader();

// One packet record: the 16-byte record header (time stamp, lengths) and the frame. A data
// length code above 8 is recorded as 8: the frame's layout has no place for the code itself.
std::string PcapRecord(int64_t micros, const CanFrame& frame);

}  // namespace qlcli
