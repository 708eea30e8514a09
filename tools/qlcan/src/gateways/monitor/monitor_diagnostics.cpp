/*
 * Keeps the newest decoded payloads in a ring, addressed by a running count modulo
 * kDiagnosticsKept. A reader holds its own count, and Since hands it what was added after that,
 * then moves its count up to the present.
 */
#include "monitor_diagnostics.h"

#include <algorithm>

#include "diag_json.h"

namespace qlcli::monitor {

void BusDiagnostics::Add(const CanFrame& frame, int64_t micros) {
  scratch_.clear();
  reassembler_.OnFrame(frame, micros, scratch_);
  for (const isotp::Reassembler::Message& message : scratch_) {
    kept_[count_ % kDiagnosticsKept] = diag::WatchedJson(message);
    ++count_;
  }
}

std::vector<std::string> BusDiagnostics::Since(uint64_t* seq) const {
  uint64_t first = *seq == UINT64_MAX ? 0 : *seq;
  uint64_t oldestKept = count_ > kDiagnosticsKept ? count_ - kDiagnosticsKept : 0;
  // With 300 payloads added and a fresh reader, first is the largest of 0, 44 and 236, so texts
  // 236 to 299 go out.
  first = std::max(
      {first, oldestKept, count_ > kDiagnosticsPerUpdate ? count_ - kDiagnosticsPerUpdate : 0});
  std::vector<std::string> out;
  for (uint64_t k = first; k < count_; ++k) out.push_back(kept_[k % kDiagnosticsKept]);
  *seq = count_;
  return out;
}

}  // namespace qlcli::monitor
