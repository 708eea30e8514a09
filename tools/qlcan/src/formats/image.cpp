/*
 * Builds firmware images from Intel HEX text or raw bytes and cuts them into blocks for the
 * bootloader. ParseIntelHex collects the data as chunks in file order, and Assemble sorts them,
 * refuses overlaps and joins neighbours; ImageFromBinary makes its single segment directly.
 * CutBlocks copies no data: its blocks point into the image's segments, so the image must outlive
 * them and stay unchanged. On failure a result carries an error and its image must not be used, as
 * it may be partly filled.
 */
#include "image.h"

#include <algorithm>
#include <cstdio>

namespace qlcli {
namespace {

// The first address past the 32-bit range. Addresses are computed in 64 bits so that this end
// itself can be represented.
constexpr uint64_t kAddressLimit = uint64_t{1} << 32;

// A run of consecutive bytes from one data record, with the line it came from for error messages.
// A record gives two chunks when its addresses wrap inside a segment.
struct Chunk {
  uint64_t address;
  std::size_t line;
  std::vector<uint8_t> bytes;
};

std::string Hex32(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

std::string AtLine(std::size_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Sorts the chunks, refuses overlaps and merges touching runs into segments.
ImageResult Assemble(std::vector<Chunk> chunks, std::optional<uint32_t> start) {
  ImageResult result;
  result.image.startAddress = start;
  // HEX records may come in any order; once sorted, each chunk needs comparing only with the end
  // of the data before it.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.address < b.address; });
  uint64_t end = 0;
  std::size_t endLine = 0;
  for (Chunk& chunk : chunks) {
    std::vector<Segment>& segments = result.image.segments;
    if (!segments.empty() && chunk.address < end) {
      // Sorting loses the file order, so the larger of the two line numbers is named: that record
      // came second in the file.
      std::size_t line = std::max(chunk.line, endLine);
      result.error = "data at " + Hex32(chunk.address) + " overlaps data given before";
      if (line != 0) result.error = AtLine(line, result.error);
      return result;
    }
    // A chunk at 0x1010 after 16 bytes at 0x1000 extends that segment, so blocks can later run
    // across record borders.
    if (!segments.empty() && chunk.address == end) {
      segments.back().bytes.insert(segments.back().bytes.end(), chunk.bytes.begin(),
                                   chunk.bytes.end());
    } else {
      // The cast loses nothing, because ParseIntelHex refuses addresses beyond 32 bits before it
      // makes a chunk. The bytes are moved out, so the end below is taken from the segment and not
      // from the chunk.
      segments.push_back({static_cast<uint32_t>(chunk.address), std::move(chunk.bytes)});
    }
    // Added in 64 bits: data up to 0xFFFFFFFF end at 0x100000000, which would wrap to 0 in 32 bits
    // and hide an overlap.
    end = segments.back().address + uint64_t{segments.back().bytes.size()};
    endLine = chunk.line;
  }
  if (result.image.segments.empty()) result.error = "the image holds no data";
  return result;
}

}  // namespace

std::size_t Image::ByteCount() const {
  std::size_t total = 0;
  for (const Segment& segment : segments) total += segment.bytes.size();
  return total;
}

// Reads line by line; the address base, its mode and the start address carry over from record to
// record, so records must be handled in file order.
ImageResult ParseIntelHex(std::string_view text) {
  enum class Base { kLinear, kSegment };
  Base mode = Base::kLinear;
  uint64_t base = 0;
  bool ended = false;
  std::optional<uint32_t> start;
  std::vector<Chunk> chunks;
  std::vector<uint8_t> record;

  std::size_t lineNumber = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t newline = text.find('\n', pos);
    std::string_view line = text.substr(
        pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
    ++lineNumber;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    // Blank lines are counted but otherwise ignored, even after the end-of-file record.
    if (line.empty()) continue;
    auto fail = [&](const std::string& what) {
      ImageResult result;
      result.error = AtLine(lineNumber, what);
      return result;
    };
    if (ended) return fail("record after the end-of-file record");
    if (line.front() != ':') return fail("a record must start with ':'");
    line.remove_prefix(1);
    if (line.size() % 2 != 0) return fail("odd number of hex digits");
    record.clear();
    for (std::size_t i = 0; i < line.size(); i += 2) {
      int high = HexDigit(line[i]);
      int low = HexDigit(line[i + 1]);
      if (high < 0 || low < 0) return fail("not a hex digit in the record");
      record.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    // The smallest record has a count, two address bytes, a type and a checksum. This guards the
    // fixed indexes used below.
    if (record.size() < 5) return fail("record too short");
    std::size_t count = record[0];
    if (record.size() != count + 5) {
      return fail("byte count says " + std::to_string(count) + " data bytes, the record holds " +
                  std::to_string(record.size() - 5));
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < record.size(); ++i) sum += record[i];
    // The checksum brings the sum of all bytes to 0 modulo 256. In :00000001FF the bytes before it
    // add up to 1, so FF is expected; for a sum of 0 the cast turns 0x100 into 0.
    uint8_t expected = static_cast<uint8_t>(0x100 - (sum & 0xFF));
    if (record.back() != expected) {
      char what[64];
      std::snprintf(what, sizeof what, "bad checksum 0x%02X, the record's bytes give 0x%02X",
                    record.back(), expected);
      return fail(what);
    }
    uint16_t offset = static_cast<uint16_t>(record[1] << 8 | record[2]);
    uint8_t type = record[3];
    const uint8_t* data = record.data() + 4;
    // Reads the data as one big-endian number. It holds 4 bytes at most, so the cases check
    // `count` before they call it.
    auto value = [&] {
      uint32_t v = 0;
      for (std::size_t i = 0; i < count; ++i) v = v << 8 | data[i];
      return v;
    };
    switch (type) {
      case 0x00:
        // With segment base 0x10000 and offset 0xFFFE, four bytes go to 0x1FFFE, 0x1FFFF, 0x10000
        // and 0x10001; in linear mode the last two would go to 0x20000 and 0x20001. A record
        // without data adds no chunk, which keeps empty segments out of the image.
        for (std::size_t i = 0; i < count; ++i) {
          // Segment addressing wraps inside its 64 KiB segment; linear addressing does not.
          uint64_t address =
              mode == Base::kSegment ? base + ((offset + i) & 0xFFFF) : base + offset + i;
          if (address >= kAddressLimit) {
            return fail("data at " + Hex32(address) + " lies beyond 32-bit addresses");
          }
          // A new record starts a new chunk even when it continues the last one, so that each
          // chunk keeps its own line number.
          if (chunks.empty() || chunks.back().line != lineNumber ||
              chunks.back().address + chunks.back().bytes.size() != address) {
            chunks.push_back({address, lineNumber, {}});
          }
          chunks.back().bytes.push_back(data[i]);
        }
        break;
      case 0x01:
        if (count != 0) return fail("end-of-file record carries data");
        ended = true;
        break;
      case 0x02:
        if (count != 2) return fail("extended segment address record needs 2 data bytes");
        mode = Base::kSegment;
        // A value of 0x1000 gives base 0x10000.
        base = uint64_t{value()} << 4;
        break;
      case 0x04:
        if (count != 2) return fail("extended linear address record needs 2 data bytes");
        mode = Base::kLinear;
        // A value of 0x0800 gives base 0x08000000, which holds until the next address record.
        base = uint64_t{value()} << 16;
        break;
      case 0x05:
        if (count != 4) return fail("start linear address record needs 4 data bytes");
        // A later record of this type replaces an earlier one.
        start = value();
        break;
      default: {
        char what[64];
        std::snprintf(what, sizeof what, "unsupported record type %02X", type);
        return fail(what);
      }
    }
  }
  if (!ended) {
    ImageResult result;
    result.error = "no end-of-file record: the file looks cut short";
    return result;
  }
  return Assemble(std::move(chunks), start);
}

ImageResult ImageFromBinary(std::span<const uint8_t> bytes, uint64_t base) {
  ImageResult result;
  // The base is checked before the subtraction, which would otherwise wrap. Base 0xFFFFFFF0 leaves
  // room for exactly 16 bytes.
  if (bytes.empty()) {
    result.error = "the image holds no data";
  } else if (base >= kAddressLimit || bytes.size() > kAddressLimit - base) {
    result.error = "image too large: " + std::to_string(bytes.size()) + " bytes at " + Hex32(base) +
                   " reach beyond address 0xFFFFFFFF";
  } else {
    result.image.segments.push_back(
        {static_cast<uint32_t>(base), std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  return result;
}

// `maxBlock` must not be 0, as the loop would never advance, nor above 255, as the count is stored
// in 8 bits.
std::vector<Block> CutBlocks(const Image& image, std::size_t maxBlock) {
  std::vector<Block> blocks;
  for (const Segment& segment : image.segments) {
    // Each segment is cut on its own, so no block spans a gap: 20 bytes with a limit of 8 give
    // blocks of 8, 8 and 4.
    for (std::size_t done = 0; done < segment.bytes.size(); done += maxBlock) {
      std::size_t count = std::min(maxBlock, segment.bytes.size() - done);
      blocks.push_back({static_cast<uint32_t>(segment.address + done), static_cast<uint8_t>(count),
                        segment.bytes.data() + done});
    }
  }
  return blocks;
}

}  // namespace qlcli
