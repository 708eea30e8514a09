#include "link/rx_event.h"

#include "platform/platform.h"

namespace qlcan {

void RxIdle(uint32_t ms) {
  if (ms == 0) return;
  platform::SleepMs(1);
}

}  // namespace qlcan
