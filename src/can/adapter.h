#pragma once

#include <cstdint>

#include "core/usb_api.h"
#include "qlcan.h"

namespace qlcan {

// The USB description by which a device is known as an adapter.
inline constexpr char kAdapterDescription[] = QL_ADAPTER_DESCRIPTION;

}  // namespace qlcan
