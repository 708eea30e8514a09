// The bootloader client: the pin handshake that switches the adapter into its bootloader, and the
// boot frames that erase, write, read and leave it.
//
// Boot frame (host to bootloader), numbers most significant byte first:
//   0x04 0x05, length (16-bit: bytes after it), command (16-bit), arguments
//   0x0004 write block  address (32-bit), data          reply 5 bytes, byte 4 = 1 when done
//   0x0005 erase                                        reply 5 bytes, byte 4 = 1 when done
//   0x0006 version                                      reply 8 bytes, bytes 4..7 the version
//   0x0007 read block   address (32-bit), count (8-bit) reply count + 4 bytes, data from byte 4
//   0x0008 leave                                        no reply
// Replies have a fixed size and are read in one driver read; the read time-out is the only wait.
// Nothing here goes through the link protocol, the receive pump or the stores.
#include <cstring>

#include "core/device.h"
#include "core/module.h"
#include "link/frame.h"
#include "platform/platform.h"
#include "qlcan.h"

using namespace qlcan;

namespace {

constexpr int32_t kDone = 0;
constexpr int32_t kFailed = 1;

constexpr uint16_t kBootWrite = 0x0004;
constexpr uint16_t kBootErase = 0x0005;
constexpr uint16_t kBootVersion = 0x0006;
constexpr uint16_t kBootRead = 0x0007;
constexpr uint16_t kBootLeave = 0x0008;

constexpr uint8_t kAcknowledged = 1;
constexpr uint32_t kHeadSize = 6;   // sync, sync, length, command
constexpr uint32_t kReplyHead = 4;  // reply bytes before the acknowledgement or the data
constexpr uint32_t kBlockBuffer = 192;
constexpr uint32_t kMaxWriteCount = kBlockBuffer - kHeadSize - 4;
constexpr uint32_t kMaxReadCount = kBlockBuffer - kReplyHead;
static_assert(kMaxWriteCount == QL_BOOT_WRITE_MAX && kMaxReadCount == QL_BOOT_READ_MAX);

constexpr uint32_t kTimeoutMs = 2000;
constexpr uint32_t kEraseTimeoutMs = 30000;

// Entry handshake: in bit mode the adapter sees the two 0x54 writes, pulls bit 7 of the pins low
// when it is ready, and raises it again once the 0x2B write has sent it into the bootloader.
constexpr uint8_t kHandshakeMask = 0x7F;
constexpr uint8_t kHandshakeMode = 0xFF;
constexpr uint8_t kEnterRequest = 0x54;
constexpr uint8_t kEnterConfirm = 0x2B;
constexpr uint8_t kReadyPin = 0x80;
constexpr uint32_t kPinWaitMs = 1000;
constexpr uint32_t kPinPollMs = 1;  // pause between pin reads
constexpr uint32_t kSettleAfterOpenMs = 500;
// Leaving bit mode is tried this often, this far apart: a chip left in bit mode fails every later
// CAN set-up and configuration call.
constexpr int kLeaveBitModeTries = 3;
constexpr uint32_t kLeaveBitModeRetryMs = 10;
constexpr uint32_t kSettleAfterCloseMs = 50;

// Entry points a boot exchange needs, and those of the entry handshake.
constexpr uint32_t kUseExchange = kUsePurge | kUseWrite | kUseRead;
constexpr uint32_t kUseHandshake = kUseOpen | kUseClose | kUseSetBitMode | kUseGetBitMode |
                                   kUseWrite | kUseSetTimeouts | kUsePurge;

// Writes a command frame whole right after emptying the receive queue, so that a reply that came
// too late for an earlier command is never read as this one's. False when either fails.
bool SendCommand(const uint8_t* frame, uint32_t count) {
  return Usb().Purge(HeldHandle(), kFtPurgeRx) == kFtOk && WriteWhole(frame, count);
}

// Reads exactly `count` reply bytes in one read; false when fewer came before the time-out.
bool ReadReply(uint8_t* reply, uint32_t count) {
  uint32_t got = 0;
  return Usb().Read(HeldHandle(), reply, count, &got) == kFtOk && got == count;
}

// Puts sync, length and command in front of `argumentCount` argument bytes.
void PutHead(uint8_t* frame, uint16_t command, uint32_t argumentCount) {
  frame[0] = 0x04;
  frame[1] = 0x05;
  PutBe16(frame + 2, static_cast<uint16_t>(2 + argumentCount));
  PutBe16(frame + 4, command);
}

// Writes a frame without arguments and reads its reply of `replySize` bytes.
bool Exchange(uint16_t command, uint8_t* reply, uint32_t replySize) {
  uint8_t frame[kHeadSize];
  PutHead(frame, command, 0);
  return SendCommand(frame, sizeof frame) && ReadReply(reply, replySize);
}

bool WriteByte(uint8_t value) {
  return WriteWhole(&value, 1);
}

// Back to the chip's normal mode, tried again briefly apart when the driver refuses. True when
// the driver did it.
bool LeaveBitMode() {
  for (int attempt = 0;; ++attempt) {
    if (Usb().SetBitMode(HeldHandle(), 0, 0) == kFtOk) return true;
    if (attempt + 1 == kLeaveBitModeTries) return false;
    platform::SleepMs(kLeaveBitModeRetryMs);
  }
}

// Reads the pins every millisecond until bit 7 reads `level` or more than the limit has passed
// since the wait began; the pins are still read at the limit itself. A failed pin read tells
// nothing and polling goes on. True when the level was seen before the limit: seen at it or later
// is too late.
bool AwaitReadyPin(bool level) {
  const uint32_t start = platform::TickMs();
  for (;;) {
    uint8_t pins = 0;
    const bool seen = Usb().GetBitMode(HeldHandle(), &pins) == kFtOk;
    const uint32_t elapsed = platform::TickMs() - start;
    const bool reached = seen && ((pins & kReadyPin) != 0) == level;
    if (reached || elapsed > kPinWaitMs) return elapsed < kPinWaitMs;
    platform::SleepMs(kPinPollMs);
  }
}

}  // namespace

extern "C" {

int32_t QLCAN_CALL qlBT_Open(void) {
  if (!UsbHas(kUseHandshake)) return kFailed;
  // The held handle is replaced (and its device closed) only by a good open. When the adapter is
  // already open through it, the driver refuses a second open and the handshake runs on it.
  OpenDeviceIndex(0);
  platform::SleepMs(kSettleAfterOpenMs);
  if (!DeviceHeld()) return kFailed;
  Usb().SetBitMode(HeldHandle(), kHandshakeMask, kHandshakeMode);
  WriteByte(kEnterRequest);
  WriteByte(kEnterRequest);
  // A failed entry never leaves the chip in bit mode: normal mode is restored before returning,
  // and the device stays held.
  if (!AwaitReadyPin(false)) {
    LeaveBitMode();
    return kFailed;
  }
  WriteByte(kEnterConfirm);
  const bool released = AwaitReadyPin(true);
  // Leaving bit mode after the handshake is what sends the adapter into its bootloader; when the
  // driver refuses it, the bootloader was not entered.
  if (!LeaveBitMode() || !released) return kFailed;
  CloseDevice();
  platform::SleepMs(kSettleAfterCloseMs);
  OpenDeviceIndex(0);
  platform::SleepMs(kSettleAfterOpenMs);
  if (!DeviceHeld()) return kFailed;  // none is held now: nothing to go on with
  // Without the 2000 ms time-outs a reply read would not wait for the bootloader at all; without
  // the purge a stale reply could be read as the first command's.
  const bool timed = Usb().SetTimeouts(HeldHandle(), kTimeoutMs, kTimeoutMs) == kFtOk;
  const bool purged = Usb().Purge(HeldHandle(), kFtPurgeRx) == kFtOk;
  return timed && purged ? kDone : kFailed;
}

int32_t QLCAN_CALL qlBT_Erase(void) {
  if (!UsbHas(kUseExchange | kUseSetTimeouts) || !DeviceHeld()) return kFailed;
  // Erasing takes far longer than any other command.
  Usb().SetTimeouts(HeldHandle(), kEraseTimeoutMs, kEraseTimeoutMs);
  uint8_t reply[kReplyHead + 1];
  const bool answered = Exchange(kBootErase, reply, sizeof reply);
  // With the 30 s time-outs still set, every later reply wait would last 30 s: that is a failure
  // even after a good erase.
  const bool restored = Usb().SetTimeouts(HeldHandle(), kTimeoutMs, kTimeoutMs) == kFtOk;
  return answered && reply[kReplyHead] == kAcknowledged && restored ? kDone : kFailed;
}

int32_t QLCAN_CALL qlBT_Write(uint32_t address, uint8_t count, const uint8_t* data) {
  if (count > kMaxWriteCount || (count > 0 && data == nullptr)) return kFailed;
  if (!UsbHas(kUseExchange) || !DeviceHeld()) return kFailed;
  uint8_t frame[kBlockBuffer];
  PutHead(frame, kBootWrite, 4u + count);
  PutBe32(frame + kHeadSize, address);
  if (count > 0) std::memcpy(frame + kHeadSize + 4, data, count);
  uint8_t reply[kReplyHead + 1];
  if (!SendCommand(frame, kHeadSize + 4u + count) || !ReadReply(reply, sizeof reply)) {
    return kFailed;
  }
  return reply[kReplyHead] == kAcknowledged ? kDone : kFailed;
}

int32_t QLCAN_CALL qlBT_Read(uint32_t address, uint8_t count, uint8_t* buffer) {
  if (count > kMaxReadCount || (count > 0 && buffer == nullptr)) return kFailed;
  if (!UsbHas(kUseExchange) || !DeviceHeld()) return kFailed;
  uint8_t frame[kHeadSize + 5];
  PutHead(frame, kBootRead, 5);
  PutBe32(frame + kHeadSize, address);
  frame[kHeadSize + 4] = count;
  // The reply carries no acknowledgement: its length alone says whether it is whole.
  uint8_t reply[kBlockBuffer];
  if (!SendCommand(frame, sizeof frame) || !ReadReply(reply, kReplyHead + count)) return kFailed;
  if (count > 0) std::memcpy(buffer, reply + kReplyHead, count);
  return kDone;
}

int32_t QLCAN_CALL qlBT_Version(uint8_t* version1, uint8_t* version2, uint8_t* version3,
                                uint8_t* version4) {
  if (version1 == nullptr || version2 == nullptr || version3 == nullptr || version4 == nullptr) {
    return kFailed;
  }
  if (!UsbHas(kUseExchange) || !DeviceHeld()) return kFailed;
  uint8_t reply[kReplyHead + 4];
  if (!Exchange(kBootVersion, reply, sizeof reply)) return kFailed;
  *version1 = reply[4];
  *version2 = reply[5];
  *version3 = reply[6];
  *version4 = reply[7];
  return kDone;
}

int32_t QLCAN_CALL qlBT_Close(void) {
  if (!UsbHas(kUseWrite | kUseClose) || !DeviceHeld()) return kFailed;
  uint8_t frame[kHeadSize];
  PutHead(frame, kBootLeave, 0);
  const bool left = WriteWhole(frame, sizeof frame);
  platform::SleepMs(kSettleAfterCloseMs);
  // The device is reached again only after a fresh open.
  CloseDevice();
  return left ? kDone : kFailed;
}

}  // extern "C"
