#pragma once

#include <cstdint>

#include "core/usb_api.h"
#include "qlcan.h"

namespace qlcan {

// The USB description by which a device is known as an adapter.
inline constexpr char kAdapterDescription[] = QL_ADAPTER_DESCRIPTION;

// Forgets the latest adapter listing (can/discovery), as at load.
void ForgetAdapters();

// Identifier mode 0 (can/traffic), as at load.
void ResetIdMode();

}  // namespace qlcan
