// Stand-ins for two library calls the bridge is built on, until the library has them.
#include <qlcan.h>

#include <chrono>
#include <thread>

extern "C" int32_t qlCAN_Wait(uint32_t timeoutMs);
extern "C" uint32_t qlCAN_Recv_Dropped(void);

extern "C" int32_t qlCAN_Wait(uint32_t timeoutMs) {
  (void)timeoutMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 0;
}

extern "C" uint32_t qlCAN_Recv_Dropped(void) {
  return 0;
}
