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
// registered, asking the queue first (at once when it already holds bytes) and for one slice of
// at most kRxEventSliceMs; else for 1 ms (less when `ms` is less). `ms` 0 returns at once.
// False, at once and without waiting, when that queue query failed.
bool RxIdle(uint32_t ms);

// As RxIdle, for a caller whose own queue query, made just before, found nothing: blocks without
// asking again.
void RxBlock(uint32_t ms);

// The longest single wait on the receive event. A Linux signal that comes between the queue
// query and the wait is lost and costs at most this; an idle client waiting in 200 ms calls
// still wakes only once per call.
inline constexpr uint32_t kRxEventSliceMs = 200;

}  // namespace qlcan
