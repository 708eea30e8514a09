// Waiting for received bytes without spinning: on the driver's receive event when it could be
// registered on the held device, otherwise by sleeping 1 ms between queue queries.
#pragma once

#include <cstdint>

#include "core/usb_api.h"

namespace qlcan {

// Blocks until bytes may have arrived, or for at most `ms`: on the receive event when one is
// registered (it returns at once when the queue already holds bytes or its query fails), else
// for 1 ms (less when `ms` is less). `ms` 0 returns at once.
void RxIdle(uint32_t ms);

}  // namespace qlcan
