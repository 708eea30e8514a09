// DRAFT stand-in until the room's record lands; never committed.
#pragma once
#include <array>
#include <cstdint>
#include <string>
namespace qlcli {
struct LogFrame {
  int64_t timeNs = 0;
  uint32_t id = 0;
  bool extended = false, fd = false, brs = false, esi = false, remote = false, error = false,
       tx = false;
  uint8_t dlc = 0;
  uint8_t length = 0;
  std::array<uint8_t, 64> data{};
  uint16_t channel = 0;
  std::string channelName;
};
}  // namespace qlcli
