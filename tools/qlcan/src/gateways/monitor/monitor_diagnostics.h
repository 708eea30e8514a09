// Diagnostics on a bus: ISO-TP payloads reassembled from the watched pairs (the usual ones,
// 7E0-7E7 with 7E8-7EF and 18DAxxF1 with 18DAF1xx, or those given), each decoded as UDS the way
// `qlcan isotp dump --json` decodes it, kept for the pages' trace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_text.h"
#include "isotp.h"

namespace qlcli::monitor {

// Payloads kept per bus for the pages (the newest), and sent to one page per update at most.
inline constexpr std::size_t kDiagnosticsKept = 256;
inline constexpr std::size_t kDiagnosticsPerUpdate = 64;

class BusDiagnostics {
 public:
  explicit BusDiagnostics(const std::vector<isotp::Pair>& pairs) : reassembler_(pairs, false) {}

  void Add(const CanFrame& frame, int64_t micros);

  // The payloads after `*seq` (the oldest first, at most kDiagnosticsPerUpdate of the newest) as
  // their JSON texts; advances `*seq`. A fresh page (seq UINT64_MAX) gets what is kept.
  std::vector<std::string> Since(uint64_t* seq) const;

 private:
  isotp::Reassembler reassembler_;
  std::vector<isotp::Reassembler::Message> scratch_;
  std::array<std::string, kDiagnosticsKept> kept_{};
  uint64_t count_ = 0;  // payloads kept so far
};

}  // namespace qlcli::monitor
