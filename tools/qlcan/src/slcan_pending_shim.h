// Declarations of two library calls the bridge is built on, until the library has them.
#pragma once
#include <stdint.h>
extern "C" int32_t qlCAN_Wait(uint32_t timeoutMs);
extern "C" uint32_t qlCAN_Recv_Dropped(void);
