#pragma once

#include <cstdint>

#include "core/usb_api.h"

namespace qlcan {

// The USB description by which a device is known as an adapter.
inline constexpr char kAdapterDescription[] = "QL380 USB-CAN INTERFACE";

// Closes the held device; the handle keeps its value. The USB status of the close.
FtStatus CloseDevice();

}  // namespace qlcan
