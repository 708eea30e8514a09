#pragma once

#include <cstdint>

#include "core/usb_api.h"

namespace qlcan {

// The USB description by which a device is known as an adapter.
inline constexpr char kAdapterDescription[] = "QL380 USB-CAN INTERFACE";

}  // namespace qlcan
