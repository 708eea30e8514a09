// What every service command shares: the exchange of one command frame for its own answer.
#pragma once

#include <cstdint>

#include "link/pump.h"

namespace qlcan {

// Sends a command that only needs to be acknowledged: 0 when answered, 1 otherwise.
int32_t ServiceAcknowledged(const uint8_t* payload, uint16_t length);

// Sends a command answered with the rest of its payload and copies the answer into `buffer`
// (room for 297 bytes): the number of bytes copied, 0 when not answered (`buffer` untouched).
int32_t ServiceFetch(const uint8_t* payload, uint16_t length, uint8_t* buffer);

}  // namespace qlcan
