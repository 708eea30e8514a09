// Buffer, memory and firmware commands, data reports and the library's version.
#include <cstring>

#include "core/device.h"
#include "core/module.h"
#include "core/version.h"
#include "link/frame.h"
#include "link/store.h"
#include "qlcan.h"
#include "service/command.h"

namespace qlcan {

namespace {

constexpr uint32_t kBufferWriteMax = QL_BUFFER_WRITE_MAX;  // the firmware's buffer holds 150

// The memory and firmware commands talk to USB device index 0 whatever was open before. The held
// handle is replaced only when the open succeeds, so a failed open (for instance of the device
// already held) leaves a working handle in place.
bool OpenFirstDevice() {
  OpenDeviceIndex(0);
  return DeviceHeld();
}

// The firmware queries re-open device index 0 with the settling pauses the adapter needs and
// leave no device open afterwards, answered or not.
int32_t FirmwareQuery(uint8_t subCode, uint8_t* first, uint8_t* second) {
  if (first == nullptr || second == nullptr) return 1;
  if (!UsbHas(kUseOpen | kUseClose | kUseLink)) return 1;
  ReopenDeviceIndex(0);
  if (!DeviceHeld()) return 1;
  const uint8_t payload[] = {kTypeServiceCommand, subCode};
  int32_t result = 1;
  if (LinkCommand(payload, sizeof payload, 2) == Exchange::Answered) {
    *first = PendingResponse()[0];
    *second = PendingResponse()[1];
    ClearResponse();
    result = 0;
  }
  CloseDevice();
  return result;
}

}  // namespace

}  // namespace qlcan

using namespace qlcan;

extern "C" {

int32_t QLCAN_CALL qlBUF_Read(uint8_t* buffer, uint8_t selector) {
  if (buffer == nullptr || !UsbHas(kUseLink) || !DeviceHeld()) return -1;
  const uint8_t payload[] = {kTypeServiceCommand, kCmdBufferRead, selector};
  return ServiceFetch(payload, sizeof payload, buffer);
}

int32_t QLCAN_CALL qlBUF_Write(const uint8_t* data, uint32_t count) {
  if (count > kBufferWriteMax || (data == nullptr && count > 0)) return 1;
  if (!UsbHas(kUseLink) || !DeviceHeld()) return 1;
  uint8_t payload[2 + kBufferWriteMax] = {kTypeServiceCommand, kCmdBufferWrite};
  if (count > 0) std::memcpy(payload + 2, data, count);
  return ServiceAcknowledged(payload, static_cast<uint16_t>(2 + count));
}

int32_t QLCAN_CALL qlMEM_Read_Byte(uint16_t address) {
  if (!UsbHas(kUseOpen | kUseLink) || !OpenFirstDevice()) return -1;
  uint8_t payload[4] = {kTypeServiceCommand, kCmdMemoryRead};
  PutBe16(payload + 2, address);
  if (LinkCommand(payload, sizeof payload, 1) != Exchange::Answered) return -1;
  const int32_t value = PendingResponse()[0];
  ClearResponse();
  return value;
}

int32_t QLCAN_CALL qlMEM_Write_Byte(uint16_t address, uint8_t value) {
  if (!UsbHas(kUseOpen | kUseLink) || !OpenFirstDevice()) return 1;
  uint8_t payload[5] = {kTypeServiceCommand, kCmdMemoryWrite};
  PutBe16(payload + 2, address);
  payload[4] = value;
  return ServiceAcknowledged(payload, sizeof payload);
}

int32_t QLCAN_CALL qlFW_Version(uint8_t* first, uint8_t* second) {
  return FirmwareQuery(kCmdFirmwareVersion, first, second);
}

int32_t QLCAN_CALL qlFW_Checksum(uint8_t* first, uint8_t* second) {
  return FirmwareQuery(kCmdFirmwareChecksum, first, second);
}

// One pump run, no command: hands out whatever is pending, a data report or a response that no
// command took. The count less one is what callers of this interface have always been given.
int32_t QLCAN_CALL qlDAT_Read(uint8_t* buffer) {
  if (buffer == nullptr || !UsbHas(kUseGetQueueStatus | kUseRead)) return -1;
  // With no device held, what was taken in before is still handed out.
  if (DeviceHeld()) {
    LinkPump();
  } else if (PendingResponseLength() == 0) {
    return -1;
  }
  if (PendingResponseLength() == 0) return 0;
  const uint16_t count = PendingResponseLength();
  std::memcpy(buffer, PendingResponse(), count);
  ClearResponse();
  return count - 1;
}

int32_t QLCAN_CALL qlDLL_Version(uint8_t* major, uint8_t* minor) {
  if (major == nullptr || minor == nullptr) return 1;
  *major = kLibraryMajor;
  *minor = kLibraryMinor;
  return 0;
}

}  // extern "C"
