// Waiting for received bytes without spinning: on the driver's receive event when it could be
// registered on the held device, otherwise by sleeping 1 ms between queue queries.
#pragma once

#include <cstdint>

namespace qlcan {

// Registers the receive event on the device just opened; the held device is polled instead when
// the driver lacks FT_SetEventNotification, the event cannot be made or the driver refuses it.
void RxEventRegister();

// The held device is gone: no event until the next registration.
void RxEventForget();

// Blocks until bytes may have arrived, or for at most `ms`: on the receive event when one is
// registered (at once when the queue already holds bytes or its query fails), else for 1 ms (less
// when `ms` is less). `ms` 0 returns at once.
void RxIdle(uint32_t ms);

}  // namespace qlcan
