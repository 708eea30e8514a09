// The receive pump and the response wait.
#pragma once

#include <cstdint>

namespace qlcan {

// Results of LinkPump.
enum PumpResult : int32_t {
  kPumpDrained = 0,        // the receive queue reported nothing waiting
  kPumpQueueFailed = 2,    // the queue query at the start of a pass failed
  kPumpSyncQueryFailed = 3,    // the queue query after a sync byte failed
  kPumpLengthQueryFailed = 4,  // the queue query after the length failed
  kPumpShortRead = 5,      // a read delivered fewer bytes than the frame needs
};

// Empties the driver's receive queue frame by frame: received CAN frames go into the ring,
// service responses (by class) and data reports (sub-code 0) become the pending response,
// everything else is dropped; a non-sync byte is dropped alone, a length of 300 or more drops its
// header and scanning resumes behind it. While a wait runs, the run ends as soon as the awaited
// answer is posted, so that nothing behind it can replace it; the rest stays queued.
int32_t LinkPump();

// Waits up to 50 ms (tested between pump runs) for the service response to `subCode` with at
// least `required` bytes, posted after the wait began. True when it came; it is then pending.
bool AwaitResponse(uint8_t subCode, uint8_t required);

// Results of LinkWait.
enum WaitResult : int32_t {
  kWaitData = 0,      // a frame in the ring, or bytes in the receive queue
  kWaitTimedOut = 1,  // nothing within the time-out (at once: the driver lacks the queue query)
  kWaitFailed = 2,    // the queue query failed (at once: no device held)
};

// Waits up to `timeoutMs` for received data without taking anything in. Between queue queries
// that find nothing it blocks on the driver's receive event, or sleeps 1 ms when there is none.
int32_t LinkWait(uint32_t timeoutMs);

enum class Exchange { Answered, NoAnswer, NotWritten };

// Takes in what the adapter already sent, then writes a service command (`payload`: 0x32,
// sub-code, arguments) and awaits its own answer.
// On Answered the answer is the pending response; the caller reads it, then ClearResponse().
Exchange LinkCommand(const uint8_t* payload, uint16_t length, uint8_t required);

}  // namespace qlcan
