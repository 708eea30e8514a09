// flash: firmware update from an Intel HEX or raw binary image.
#include <qlcan.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "commands.h"
#include "flash.h"
#include "options.h"

namespace qlcli {
namespace {

// Progress of one step over the image's blocks.
class Progress {
 public:
  // On a terminal the bar alone is drawn. In a log a heading with the totals comes first, and the
  // initial Show(0, ...) prints nothing there, because 0 percent is below the first threshold of
  // 10.
  Progress(Io& io, const char* step, std::size_t totalBytes, const std::vector<Block>& blocks)
      : io_(io), step_(step), total_(totalBytes) {
    if (!io_.errIsTerminal) {
      io_.err << step_ << " " << total_ << " bytes in " << blocks.size() << " blocks\n";
    }
    Show(0, blocks.empty() ? 0 : blocks.front().address);
  }

  void Show(std::size_t doneBytes, uint32_t address) {
    // An empty image counts as complete, which also avoids a division by zero. The division rounds
    // down, so 100 appears only once the last byte is done.
    unsigned percent = total_ == 0 ? 100 : static_cast<unsigned>(doneBytes * 100 / total_);
    char line[96];
    if (io_.errIsTerminal) {
      constexpr unsigned kWidth = 30;
      // 1000 of 3000 bytes give 33 percent, and 33 * 30 / 100 fills 9 of the 30 places.
      unsigned filled = percent * kWidth / 100;
      std::string bar(filled, '#');
      bar.resize(kWidth, '-');
      std::snprintf(line, sizeof line, "\r%-7s [%s] %3u%% %s", step_, bar.c_str(), percent,
                    Hex32(address).c_str());
      io_.err << line << std::flush;
    } else if (percent >= nextPercent_) {
      // Plain lines every tenth of the way keep a log readable.
      std::snprintf(line, sizeof line, "%s %3u%% %s\n", step_, percent, Hex32(address).c_str());
      io_.err << line;
      // The threshold moves to the next full ten above the present value: after 33 percent it is
      // 40, so a jump over several tens prints one line. After 100 it is 110 and nothing more is
      // printed.
      nextPercent_ = (percent / 10 + 1) * 10;
    }
  }

  // The bar is redrawn in place after a carriage return and leaves its line open; log lines have
  // ended themselves.
  void End() {
    if (io_.errIsTerminal) io_.err << "\n";
  }

 private:
  Io& io_;
  // Borrowed, not copied: the text must outlive the object, which the string literals passed here
  // do.
  const char* step_;
  std::size_t total_;
  unsigned nextPercent_ = 10;
};

// How far the flash is gone: from the erase on, a failure leaves the adapter without firmware,
// until the image is written and verified.
enum class Erase { kNotSent, kUnconfirmed, kDone, kVerified };
// Kept outside FlashImage because FailInBootloader, also reached from ReadBack, picks its message
// by it.
Erase gErase = Erase::kNotSent;

// Leaves the bootloader after a failed step and fails with what went wrong.
[[noreturn]] void FailInBootloader(Io& io, const std::string& what) {
  if (io.errIsTerminal) io.err << "\n";
  bool left = qlBT_Close() == 0;
  if (gErase == Erase::kVerified) {
    // Every block was written and read back equal: the firmware is in place, whatever fails
    // after that (an unplug: the version read and the leave).
    Fail("the image is in place (every block written and read back equal), but " + what +
         ": power-cycle the adapter if it does not answer" +
         (left ? "" : "; leaving the bootloader failed too: power-cycle the adapter"));
  }
  if (gErase != Erase::kNotSent) {
    // The bootloader survives the erase and is entered by the pin handshake, not by the firmware.
    Fail("flash failed: " + what +
         (gErase == Erase::kDone
              ? "; the flash was erased, so the adapter has no firmware now"
              : "; the flash may have been erased, so the adapter may have no firmware now") +
         ": run 'qlcan flash' again with a good image" +
         (left ? " (power-cycle the adapter first if it does not answer)"
               : " after a power cycle (leaving the bootloader failed)"));
  }
  if (!left) {
    Fail("flash failed: " + what + "; leaving the bootloader failed too: power-cycle the adapter");
  }
  Fail("flash failed: " + what + "; the bootloader was left");
}

// Compares the flash with the image and stops at the first differing byte. The buffer takes 256
// bytes, so no block may be longer than that.
void ReadBack(Io& io, const std::vector<Block>& blocks, std::size_t totalBytes) {
  Progress progress(io, "verify", totalBytes, blocks);
  std::size_t done = 0;
  uint8_t buffer[256];
  for (const Block& block : blocks) {
    if (qlBT_Read(block.address, block.count, buffer) != 0) {
      FailInBootloader(io,
                       "reading back the block at " + Hex32(block.address) + " got a short reply");
    }
    for (std::size_t i = 0; i < block.count; ++i) {
      if (buffer[i] != block.data[i]) {
        char what[128];
        std::snprintf(what, sizeof what,
                      "verification failed at %s: the flash holds 0x%02X, the image 0x%02X",
                      Hex32(static_cast<uint32_t>(block.address + i)).c_str(), buffer[i],
                      block.data[i]);
        FailInBootloader(io, what);
      }
    }
    done += block.count;
    // Shows the last address of the block: 128 bytes from 0x0100 end at 0x0000017F.
    progress.Show(done, block.address + block.count - 1u);
  }
  progress.End();
}

}  // namespace

Image LoadImageFile(const std::string& path, std::optional<uint64_t> base) {
  // A given base selects both the format and the size limit: 65280 bytes as raw binary, 1048576
  // characters as Intel HEX.
  std::string content = ReadInputFile(path, base ? kMaxBinaryImage : kMaxHexImage, "image");
  ImageResult result =
      base ? ImageFromBinary({reinterpret_cast<const uint8_t*>(content.data()), content.size()},
                             *base)
           : ParseIntelHex(content);
  if (!result.Ok()) {
    // The hint fits only a file read as Intel HEX; an empty file is no raw image either, so it
    // gets none.
    std::string hint = base ? "" : " (a raw binary image needs --base ADDR)";
    Fail("image " + path + " refused: " + result.error + (content.empty() ? "" : hint));
  }
  // Every byte must land in the flash: the whole image is checked before the erase.
  for (const Segment& segment : result.image.segments) {
    uint64_t first = segment.address;
    // The end is inclusive, so a segment is expected to hold at least one byte. 64-bit arithmetic
    // keeps the sum from wrapping near the top of the 32-bit range.
    uint64_t last = first + segment.bytes.size() - 1;
    // Only the part outside is reported: a segment from 0x0080 to 0x017F is named as 0x00000080 to
    // 0x000000FF, one from 0xFF80 to 0x1007F as 0x00010000 to 0x0001007F.
    if (first < kFlashFirst) {
      last = std::min<uint64_t>(last, kFlashFirst - 1);
    } else if (last >= kFlashEnd) {
      first = std::max<uint64_t>(first, kFlashEnd);
    } else {
      continue;
    }
    Fail("image " + path + " refused: data from " + Hex32(static_cast<uint32_t>(first)) + " to " +
         Hex32(static_cast<uint32_t>(last)) + " lie outside the adapter's flash (" +
         Hex16(static_cast<uint16_t>(kFlashFirst)) + " to 0xFFFF); nothing was erased");
  }
  // A member of a local object is not moved implicitly on return; without the move the image would
  // be copied.
  return std::move(result.image);
}

void FlashImage(const Image& image, bool verifyOnly, Io& io) {
  std::vector<Block> blocks = CutBlocks(image);
  std::size_t totalBytes = image.ByteCount();

  if (!io.errIsTerminal) io.err << "entering the bootloader\n";
  if (qlBT_Open() != 0) {
    qlUSB_Close();  // a failed entry leaves the chip in normal mode; let go of the device
    Fail(
        "flash failed: entering the bootloader: the adapter did not go through the pin "
        "handshake; nothing was erased: power-cycle it and retry");
  }
  gErase = Erase::kNotSent;
  // The version first: a device that does not answer as a bootloader is never erased.
  uint8_t version[4] = {};
  if (qlBT_Version(&version[0], &version[1], &version[2], &version[3]) != 0) {
    FailInBootloader(io, "the device did not answer as a bootloader; nothing was erased");
  }
  if (!verifyOnly) {
    if (!io.errIsTerminal) io.err << "erasing\n";
    gErase = Erase::kUnconfirmed;
    if (qlBT_Erase() != 0) FailInBootloader(io, "the erase was not acknowledged");
    gErase = Erase::kDone;
    Progress progress(io, "write", totalBytes, blocks);
    std::size_t done = 0;
    for (const Block& block : blocks) {
      if (qlBT_Write(block.address, block.count, block.data) != 0) {
        FailInBootloader(io,
                         "writing the block at " + Hex32(block.address) + " was not acknowledged");
      }
      done += block.count;
      progress.Show(done, block.address + block.count - 1u);
    }
    progress.End();
  }
  ReadBack(io, blocks, totalBytes);
  if (gErase != Erase::kNotSent) gErase = Erase::kVerified;

  if (qlBT_Version(&version[0], &version[1], &version[2], &version[3]) != 0) {
    FailInBootloader(io, "reading the bootloader's version after the write failed");
  }
  io.out << "bootloader " << unsigned{version[0]} << "." << unsigned{version[1]} << "."
         << unsigned{version[2]} << "." << unsigned{version[3]} << "\n";
  if (!io.errIsTerminal) io.err << "leaving the bootloader\n";
  if (qlBT_Close() != 0) {
    Fail("leaving the bootloader failed: the image is in place; power-cycle the adapter");
  }
}

namespace {

struct FlashOptions {
  std::string file;
  // Absent means Intel HEX, so address 0 remains a valid base for a raw image.
  std::optional<uint32_t> base;
  bool verifyOnly = false;
};

}  // namespace

void AddFlashCommand(CLI::App& app, Context& context) {
  // The parser writes into these fields and runs the callback after this function has returned;
  // the copy of the pointer in the callback keeps them alive.
  auto options = std::make_shared<FlashOptions>();
  CLI::App* flash = app.add_subcommand(
      "flash", "update the firmware from an Intel HEX image (or raw binary with --base)");
  flash->add_option("file", options->file, "image file")->required()->type_name("FILE");
  flash->add_option("--base", options->base, "load a raw binary image at ADDR")
      ->transform(NumberIn(0, 0xFFFFFFFF, Range::kHex))
      ->type_name("ADDR");
  flash->add_flag("--verify-only", options->verifyOnly, "compare the flash with the image only");
  flash->callback([&context, options] {
    std::optional<uint64_t> base;
    if (options->base) base = *options->base;
    // The image is loaded and checked first, so a bad file fails before an adapter is touched.
    Image image = LoadImageFile(options->file, base);
    std::string serial = ChooseAdapter(context.globals);
    // The bootloader calls take no serial number, so the chosen adapter must be the device they
    // reach.
    RequireDeviceZero(serial, "the bootloader");
    FlashImage(image, options->verifyOnly, context.io);
  });
}

}  // namespace qlcli
