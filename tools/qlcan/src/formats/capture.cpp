/*
 * Builds pcap bytes in strings for the caller to write: PcapFileHeader once, then a PcapRecord for
 * each frame. Fields are laid down byte by byte, so the result does not depend on the host's byte
 * order.
 */
#include "capture.h"

namespace qlcli {
namespace {

constexpr uint32_t kFrameBytes = 16;

void Le32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(value >> shift & 0xFF);
}

void Le16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

}  // namespace

std::string PcapFileHeader() {
  std::string header;
  Le32(header, 0xA1B2C3D4);  // microsecond time stamps
  Le16(header, 2);           // version 2.4
  Le16(header, 4);
  Le32(header, 0);  // time zone offset
  Le32(header, 0);  // time stamp accuracy
  Le32(header, kFrameBytes);  // snapshot length: every packet whole
  Le32(header, kLinkTypeCanSocketCan);
  return header;
}

std::string PcapRecord(int64_t micros, const CanFrame& frame) {
  std::string record;
  Le32(record, static_cast<uint32_t>(micros / 1000000));
  Le32(record, static_cast<uint32_t>(micros % 1000000));
  Le32(record, kFrameBytes);
  Le32(record, kFrameBytes);
  uint32_t word = frame.extended ? frame.id | kExtendedFlag : frame.id;
  // The identifier goes out high byte first, unlike the little-endian fields before it: extended
  // 0x123 becomes 80 00 01 23.
  for (int shift = 24; shift >= 0; shift -= 8) record += static_cast<char>(word >> shift & 0xFF);
  // The limit also keeps the loop below within 8 data bytes.
  uint8_t length = frame.dlc < 8 ? frame.dlc : 8;
  record += static_cast<char>(length);
  record.append(3, '\0');
  for (std::size_t i = 0; i < 8; ++i) {
    record += static_cast<char>(i < length ? frame.data[i] : 0);
  }
  return record;
}

}  // namespace qlcli
