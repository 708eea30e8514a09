// Any text into the Intel HEX parser: it must not crash, and what it accepts must hold together.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qlcli::ImageResult result = qlcli::ParseIntelHex(text);
  if (!result.Ok()) return 0;
  uint64_t end = 0;
  for (const qlcli::Segment& segment : result.image.segments) {
    // Sorted, apart (touching runs are merged), non-empty, inside 32-bit addresses.
    if (segment.bytes.empty()) std::abort();
    if (end != 0 && segment.address <= end) std::abort();
    end = uint64_t{segment.address} + segment.bytes.size();
    if (end > (uint64_t{1} << 32)) std::abort();
  }
  std::size_t covered = 0;
  for (const qlcli::Block& block : qlcli::CutBlocks(result.image)) {
    if (block.count == 0 || block.count > qlcli::kMaxWriteBlock) std::abort();
    covered += block.count;
  }
  if (covered != result.image.ByteCount()) std::abort();
  return 0;
}
