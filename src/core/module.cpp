/*
 * Defines the storage behind core/module.h, constant-initialised, so start-up code in any file
 * already finds these values in place.
 */
#include "core/module.h"

namespace qlcan {

void* UsbLibrary = nullptr;
// Null slots make UsbHas() false for any entry until BindDriver() fills them.
UsbApi Usb{};
FtHandle DeviceHandle = nullptr;
uint8_t IdMode = 0;

uint32_t AdapterList[kAdapterListSize] = {};
uint32_t AdapterCount = 0;

RxRecord RxRing[kRxRingSize] = {};
uint16_t RxWriteIndex = 0;
uint16_t RxReadIndex = 0;
uint32_t RxDropped = 0;

uint8_t ResponseSlot[kResponseSlotSize] = {};
uint16_t ResponseLength = 0;
uint8_t ResponseType = 0;
uint8_t ResponseSubCode = 0;
bool ResponseFresh = false;

uint32_t WaitStart = 0;

uint8_t PumpBuffer[kPumpBufferSize] = {};
uint32_t PumpStart = 0;
uint32_t PumpEnd = 0;

bool RxEventActive = false;

}  // namespace qlcan
