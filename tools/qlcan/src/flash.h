// Firmware update through the adapter's bootloader.
#pragma once

#include <optional>
#include <string>

#include "common.h"
#include "image.h"

namespace qlcli {

// Reads an image file: raw binary placed at `base` when one is given, Intel HEX otherwise.
// Fails with the parser's reason when the file is refused.
Image LoadImageFile(const std::string& path, std::optional<uint64_t> base);

// Enters the bootloader, erases, writes the image block by block, reads every block back and
// compares it, prints the bootloader version to `io.out` and leaves. With `verifyOnly` it only
// reads back and compares. Progress goes to `io.err`: a bar on a terminal, plain lines otherwise.
// A failure names the step and the address, and the bootloader is left when it still answers.
void FlashImage(const Image& image, bool verifyOnly, Io& io);

}  // namespace qlcli
