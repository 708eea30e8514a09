// Firmware update through the adapter's bootloader.
#pragma once

#include <optional>
#include <string>

#include "common.h"
#include "image.h"

namespace qlcli {

// The adapter's flash, where the bootloader writes: 0x0100 up to 0xFFFF; the 256 bytes below
// are the bootloader's own.
inline constexpr uint32_t kFlashFirst = 0x0100;
inline constexpr uint32_t kFlashEnd = 0x10000;  // one past the last address

// Image files are read up to what the flash can hold: as raw binary its size, as Intel HEX the
// text of a full flash written with one data byte a record (15 characters and a line end).
inline constexpr std::size_t kMaxBinaryImage = kFlashEnd - kFlashFirst;
inline constexpr std::size_t kMaxHexImage = kMaxBinaryImage * 16 + 4096;

// Reads an image file: raw binary placed at `base` when one is given, Intel HEX otherwise.
// Fails with the parser's reason when the file is refused, and when any of its data lies
// outside the flash.
Image LoadImageFile(const std::string& path, std::optional<uint64_t> base);

// Enters the bootloader and reads its version (a device that does not answer as a bootloader
// is never erased), erases, writes the image block by block (182 bytes at most), reads every
// block back and compares it, reads the version again, prints it to `io.out` and leaves: the
// sequence of the Python binding's Adapter.flash, with the same words for each failed step.
// With `verifyOnly` it only reads back and compares. Progress goes to `io.err`: a bar on a terminal, plain lines otherwise.
// A failure names the step and the address, and the bootloader is left when it still answers;
// once the erase was asked for, it also says that the adapter is left without firmware.
void FlashImage(const Image& image, bool verifyOnly, Io& io);

}  // namespace qlcli
