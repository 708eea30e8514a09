// A virtual clock and sleep for in-process tests: no test waits for real time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vclock {

extern uint32_t Now;                  // the next tick reading
extern uint32_t StepPerRead;          // added after every tick reading (busy waits move on)
extern std::vector<uint32_t> Sleeps;  // every sleep, in order

void Reset(uint32_t now = 1000, uint32_t step = 1);

// Waits on the receive event: each one's length, in order. OnEventWait, when set, is called when
// a wait would block and returns how long it lasted (an arrival it scripted ends it early);
// without it every wait lasts its whole length.
extern std::vector<uint32_t> EventWaits;
extern std::function<uint32_t(uint32_t ms)> OnEventWait;

// Now as the fine clock reads it: in step with Now, but 64 bits wide, so it does not wrap.
uint64_t FineMs();

}  // namespace vclock

// The driver library as the virtual platform loads it: LoadDriver returns `Driver` (null: the
// driver cannot be found); FindEntry records each name looked up and finds nothing.
namespace vdriver {

extern void* Driver;
extern bool NoEvent;  // RxEvent finds no event to make
extern std::vector<std::string> LookedUp;

}  // namespace vdriver
