// Firmware images for the bootloader: Intel HEX or raw binary, cut into the blocks that the
// bootloader's write and read commands carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qlcli {

// One run of consecutive bytes at consecutive addresses.
struct Segment {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

// Segments sorted by address, none empty, none overlapping, touching ones merged.
struct Image {
  std::vector<Segment> segments;
  std::optional<uint32_t> startAddress;  // from a start linear address record, not flashed

  std::size_t ByteCount() const;
};

// Either an image or the reason it was refused; the reason names the line for HEX input.
struct ImageResult {
  Image image;
  std::string error;

  bool Ok() const { return error.empty(); }
};

// Intel HEX with data (00), end-of-file (01), extended segment address (02), extended linear
// address (04) and start linear address (05) records. Every record's checksum is checked; data
// beyond 32-bit addresses, overlapping data, records after the end-of-file record, a missing
// end-of-file record and an image without data are refused.
ImageResult ParseIntelHex(std::string_view text);

// A raw binary placed at `base`; refused when empty or when it reaches beyond address 0xFFFFFFFF.
ImageResult ImageFromBinary(std::span<const uint8_t> bytes, uint64_t base);

// A piece of the image for one block command. `data` points into the image it was cut from.
struct Block {
  uint32_t address = 0;
  uint8_t count = 0;
  const uint8_t* data = nullptr;
};

// The bootloader's write block command carries at most this many data bytes: the library's
// published limit, held here by value so that this room needs no library header (a test of the
// commands holds the two equal).
inline constexpr std::size_t kMaxWriteBlock = 182;

// Cuts every segment into blocks of at most `maxBlock` bytes (1 to 255), in address order.
std::vector<Block> CutBlocks(const Image& image, std::size_t maxBlock = kMaxWriteBlock);

}  // namespace qlcli
