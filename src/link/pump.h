// The receive pump and the response wait.
#pragma once

#include <cstdint>

namespace qlcan {

// Results of LinkPump.
enum PumpResult : int32_t {
  kPumpDrained = 0,      // the queue reported nothing waiting, or a read delivered less than it
  kPumpQueueFailed = 2,  // a queue query failed, whatever count it reported
  kPumpReadFailed = 5,   // a read's status failed (what it delivered is parsed all the same)
};

// Takes in what the driver's receive queue holds: each pass asks how many bytes are waiting and
// reads at most that many (never more, so no read waits on the driver's read time-out), up to
// the room in the pump's own buffer, in one read; then parses link frames out of the buffer. A
// read that succeeds with fewer bytes than asked (the driver's read time-out passed first) is no
// error: its bytes are parsed and the run ends there, drained; the rest waits for the next run.
// Received CAN frames go into the ring, service responses (by class) and data reports (sub-code 0)
// become the pending response, everything else is dropped; a non-sync byte is dropped alone, a
// length of 300 or more drops its sync and length bytes and scanning resumes behind them. A frame
// not yet complete stays buffered for a later run. While a wait runs, the run ends as soon as the
// awaited answer is posted, so that nothing behind it can replace it: what follows stays buffered
// and is parsed before any newer bytes.
int32_t LinkPump();

// Drops every byte the pump holds, so that bytes of an earlier session are never parsed as a
// later one's. Every open, close, chip reset and receive purge calls it.
void PumpDiscard();

// True, once, after a read whose status failed (in any run, also one of a service command's
// wait) and before a discard: the failure qlCAN_Recv reports when it has no frame to hand out.
bool PumpTakeReadFailure();

// True when the pump holds bytes that a run will parse without reading (what followed an
// awaited answer); a frame still arriving does not count.
bool PumpHasBuffered();

// Waits up to 50 ms for the service response to `subCode` with at least `required` bytes, posted
// after the wait began. True when it came; it is then pending. Between queue queries that find
// nothing it waits on the receive event, or sleeps 1 ms.
bool AwaitResponse(uint8_t subCode, uint8_t required);

// Results of LinkWait.
enum WaitResult : int32_t {
  kWaitData = 0,      // a frame in the ring, bytes to take in, or a failed read to report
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
