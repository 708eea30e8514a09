// Test, benchmark and fuzz builds only: each owner's state laid open, so that a test can set up
// a case and look at what a call left. The shipped library is built without QLCAN_SEAMS and has
// none of these (tests/load/check_owners.sh looks).
#pragma once

#ifndef QLCAN_SEAMS
#error "core/seams.h is for the test, benchmark and fuzz builds (QLCAN_SEAMS)"
#endif

#include <cstdint>

#include "core/module.h"

namespace qlcan::seam {

// core/startup
UsbApi& Usb();
void*& UsbLibrary();
// core/device
FtHandle& DeviceHandle();
// can/traffic
uint8_t& IdMode();
// can/discovery
uint32_t (&AdapterList())[kAdapterListSize];
uint32_t& AdapterCount();
// link/store
RxRecord (&RxRing())[kRxRingSize];
uint16_t& RxWriteIndex();
uint16_t& RxReadIndex();
uint32_t& RxDropped();
uint8_t (&ResponseSlot())[kResponseSlotSize];
uint16_t& ResponseLength();
uint8_t& ResponseType();
uint8_t& ResponseSubCode();
bool& ResponseFresh();
// link/pump
uint32_t& WaitStart();
uint8_t (&PumpBuffer())[kPumpBufferSize];
uint32_t& PumpStart();
uint32_t& PumpEnd();
// link/rx_event
bool& RxEventActive();

}  // namespace qlcan::seam
