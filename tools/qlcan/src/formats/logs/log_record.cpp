/*
 * Converts between payload lengths and length codes through one table, and between channel names
 * and numbers. ChannelNameInto and ChannelMap::Number mirror each other: channel 3 without a name
 * is written can2, and can2 is read as channel 3.
 */
#include "log_record.h"

#include <cstdio>

namespace qlcli::logs {
namespace {

constexpr uint8_t kFdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

}  // namespace

uint8_t DlcToFdLength(uint8_t dlc) {
  return kFdLengths[dlc & 15];
}

// Rounds up through the ascending table: 10 gives 9, the code for 12 bytes, and anything above 64
// gives 15.
uint8_t LengthToDlc(uint8_t length) {
  for (uint8_t dlc = 0; dlc < 16; ++dlc) {
    if (kFdLengths[dlc] >= length) return dlc;
  }
  return 15;
}

bool IsFdLength(std::size_t length) {
  // The bound comes first, as the cast would turn 256 into 0.
  return length <= 64 && kFdLengths[LengthToDlc(static_cast<uint8_t>(length))] == length;
}

std::size_t ChannelNameInto(const LogRecord& record, char* out) {
  if (!record.channelName.empty()) {
    record.channelName.copy(out, record.channelName.size());
    return record.channelName.size();
  }
  int n = std::snprintf(out, 24, "can%u", record.channel > 0 ? record.channel - 1u : 0u);
  return static_cast<std::size_t>(n);
}

std::string ChannelNameOf(const LogRecord& record) {
  if (!record.channelName.empty()) return record.channelName;
  char name[24];
  return std::string(name, ChannelNameInto(record, name));
}

void ChannelMap::Take(uint16_t number) {
  taken_[number] = true;
}

uint16_t ChannelMap::Number(std::string_view name) {
  if (lastNumber_ != 0 && name == lastName_) return lastNumber_;
  std::size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  uint32_t number = 0;
  // Five digits cannot overflow number. can65534 gives 65535, while can65535 is handled like a
  // name without a number.
  bool numbered = digits < name.size() && name.size() - digits <= 5;
  for (std::size_t i = digits; numbered && i < name.size(); ++i) {
    number = number * 10 + static_cast<uint32_t>(name[i] - '0');
  }
  uint16_t channel = 0;
  if (numbered && number + 1 <= 65535) {
    channel = static_cast<uint16_t>(number + 1);
  } else {
    for (const auto& [known, given] : unnumbered_) {
      if (known == name) channel = given;
    }
    if (channel == 0) {
      uint32_t next = 1;
      while (next < 65535 && taken_[next]) ++next;
      channel = static_cast<uint16_t>(next);
      // Past 4096 entries new names are no longer remembered, which bounds the search above.
      if (unnumbered_.size() < 4096) unnumbered_.emplace_back(name, channel);
    }
  }
  Take(channel);
  lastName_.assign(name);
  lastNumber_ = channel;
  return channel;
}

}  // namespace qlcli::logs
