#include "mem_driver.h"

#include <cstring>

#include "core/module.h"
#include "core/seams.h"
#include "link/frame.h"
#include "link/pump.h"
#include "link/store.h"

// Counting allocator: the executable's malloc family interposes the C library's for the whole
// process and forwards to it.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {
uint64_t AllocationCount = 0;
}

extern "C" void* malloc(size_t size) {
  ++AllocationCount;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  ++AllocationCount;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  // Counts every call, even one that shrinks a block or fails.
  ++AllocationCount;
  return __libc_realloc(block, size);
}

namespace bench {

using namespace qlcan;

MemDriver Mem;

uint64_t Allocations() {
  return AllocationCount;
}

bool AllocationHookWorks() {
  const uint64_t before = AllocationCount;
  std::vector<uint8_t> probe(64);
  // Without this use of the pointer the compiler may drop the unused vector's allocation, and the
  // check would fail although the hook works.
  asm volatile("" : : "r"(probe.data()) : "memory");  // keep the allocation
  return AllocationCount > before;
}

namespace {

FtStatus QL_FTAPI MemQueueStatus(FtHandle, uint32_t* count) {
  ++Mem.queueQueries;
  *count = static_cast<uint32_t>(Mem.rxSize - Mem.rxCursor);
  return kFtOk;
}

FtStatus QL_FTAPI MemRead(FtHandle, void* buffer, uint32_t wanted, uint32_t* got) {
  ++Mem.reads;
  const size_t left = Mem.rxSize - Mem.rxCursor;
  // A short queue gives a short read: with 23 bytes left and 64 wanted, 23 are delivered and the
  // status is still success.
  const size_t n = wanted < left ? wanted : left;
  std::memcpy(buffer, Mem.rx + Mem.rxCursor, n);
  Mem.rxCursor += n;
  *got = static_cast<uint32_t>(n);
  return kFtOk;
}

FtStatus QL_FTAPI MemWrite(FtHandle, void*, uint32_t length, uint32_t* sent) {
  ++Mem.writes;
  Mem.bytesWritten += length;
  Mem.lastWriteLength = length;
  *sent = length;
  return kFtOk;
}

// Every other entry point: success, no effect (the exports check that the table is complete).
template <typename... Args>
FtStatus QL_FTAPI Succeed(Args...) {
  return kFtOk;
}

}  // namespace

void InstallMemDriver() {
  seam::Usb() = UsbApi{};
  seam::Usb().Open = Succeed;
  seam::Usb().OpenEx = Succeed;
  seam::Usb().ListDevices = Succeed;
  seam::Usb().Close = Succeed;
  seam::Usb().ResetDevice = Succeed;
  seam::Usb().Purge = Succeed;
  seam::Usb().SetTimeouts = Succeed;
  seam::Usb().GetStatus = Succeed;
  seam::Usb().EE_Program = Succeed;
  seam::Usb().EE_Read = Succeed;
  seam::Usb().GetLatencyTimer = Succeed;
  seam::Usb().SetLatencyTimer = Succeed;
  seam::Usb().SetBitMode = Succeed;
  seam::Usb().GetBitMode = Succeed;
  seam::Usb().SetUSBParameters = Succeed;
  seam::Usb().SetEventNotification = Succeed;
  seam::Usb().GetQueueStatus = MemQueueStatus;
  seam::Usb().Read = MemRead;
  seam::Usb().Write = MemWrite;
  seam::DeviceHandle() = reinterpret_cast<FtHandle>(uintptr_t{0x51});
  seam::IdMode() = 0;
  RxClear();
  ClearResponse();
  PumpDiscard();
  Mem = MemDriver{};
}

std::vector<uint8_t> CanFrameStream(size_t count) {
  std::vector<uint8_t> stream(count * (3 + kCanReceivedPayload));
  for (size_t i = 0; i < count; ++i) {
    uint8_t* frame = stream.data() + i * (3 + kCanReceivedPayload);
    frame[0] = kLinkSync;
    PutBe16(frame + 1, kCanReceivedPayload);
    uint8_t* payload = frame + 3;
    payload[0] = kTypeCanReceived;
    // Identifiers run from 0x100 to 0x7FF and then repeat, staying within 11 bits: frame 0x700
    // carries 0x100 again.
    PutBe32(payload + 3, static_cast<uint32_t>(0x100 + i % 0x700));
    payload[7] = 8;
    for (int b = 0; b < 8; ++b) payload[8 + b] = static_cast<uint8_t>(i + b);
    // The time stamp is the frame's index, which lets a receiver check the order.
    PutBe32(payload + 16, static_cast<uint32_t>(i));
  }
  return stream;
}

}  // namespace bench
