// A virtual clock and sleep for in-process tests: no test waits for real time.
#pragma once

#include <cstdint>
#include <vector>

namespace vclock {

extern uint32_t Now;                  // the next tick reading
extern uint32_t StepPerRead;          // added after every tick reading (busy waits move on)
extern std::vector<uint32_t> Sleeps;  // every sleep, in order

void Reset(uint32_t now = 1000, uint32_t step = 1);

}  // namespace vclock
