// Receive filters in candump's notation, applied to the frames a dump prints:
//   123:7FF    passes when  identifier & 7FF == 123 & 7FF
//   100~7F0    passes when  identifier & 7F0 != 100 & 7F0  (inverted)
//   #000000FF  selects error frames, which the adapter never delivers
// Values are hex. The identifier compared is the Linux CAN identifier word: the identifier with
// bit 31 set for an extended one. An identifier of 8 digits sets bit 31 in the filter's
// identifier; when the mask has 8 digits too, bit 31 joins the mask, so that the filter means an
// extended identifier. A frame passes when any filter passes it; no filter passes everything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_text.h"

namespace qlcli {

struct IdFilter {
  uint32_t id = 0;
  uint32_t mask = 0;
  bool inverted = false;
  bool errorFrames = false;  // "#MASK": matches no frame the adapter delivers
};

// Parses a comma-separated list of filters, appending them to `filters`; on failure returns
// false and puts the reason into `why`.
bool ParseFilters(std::string_view text, std::vector<IdFilter>* filters, std::string* why);

// Whether `frame` passes: true when `filters` is empty or any of them passes it.
bool Passes(const std::vector<IdFilter>& filters, const CanFrame& frame);

}  // namespace qlcli
