// What every service command shares: the exchange of one command frame for its own answer.
#pragma once

#include <cstdint>

#include "link/pump.h"

namespace qlcan {

// Takes in what the adapter has already sent (CAN frames into the ring, responses into the slot,
// where they count as stale), then writes the command and awaits its own answer. Draining first
// keeps a late answer to an earlier command with the same code, queued before this command went
// out, from passing for this command's answer. On Answered the answer is pending; the caller reads
// it, then ClearResponse(). Otherwise whatever is pending stays there for qlDAT_Read.
Exchange ServiceExchange(const uint8_t* payload, uint16_t length, uint8_t required);

// Sends a command that only needs to be acknowledged: 0 when answered, 1 otherwise.
int32_t ServiceAcknowledged(const uint8_t* payload, uint16_t length);

// Sends a command answered with the rest of its payload and copies the answer into `buffer`
// (room for 297 bytes): the number of bytes copied, 0 when not answered (`buffer` untouched).
int32_t ServiceFetch(const uint8_t* payload, uint16_t length, uint8_t* buffer);

}  // namespace qlcan
