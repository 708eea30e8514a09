#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/module.h"
#include "core/seams.h"
#include "link/pump.h"
#include "link/store.h"
#include "qlcan.h"
#include "support/fake_driver.h"
#include "support/virtual_platform.h"

namespace {

using namespace qlcan;

fake::Driver& D() {
  return fake::Driver::Get();
}

class UsbPassThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    D().Install();
    vclock::Reset();
    D().devices = {{"QL000001", "QL380 USB-CAN INTERFACE"}, {"FT77AB12", "Other device"}};
    seam::DeviceHandle() = held;
  }
  const FtHandle held = fake::FakeHandle(7);
};

// One pass-through call: what it must hand the driver and what it must return.
struct Case {
  const char* label;
  std::function<int32_t()> call;
  const char* entry;
  bool usesHandle;
  std::vector<uint64_t> args;  // leading integer arguments as the driver saw them
  int32_t result;              // when the driver succeeds
  bool returnsCount;           // a count call: -1 when the driver call fails
};

uint8_t writeBytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
uint8_t readBytes[16];
char text[64];

std::vector<Case> Cases() {
  return {
      {"ListDevices", [] { return qlUSB_ListDevices(); }, "FT_ListDevices", false, {}, 2, true},
      {"GetSerial",
       [] { return qlUSB_GetSerial(1, text); },
       "FT_ListDevices",
       false,
       {1, 0x40000001},
       0,
       false},
      {"GetDesc",
       [] { return qlUSB_GetDesc(1, text); },
       "FT_ListDevices",
       false,
       {1, 0x40000002},
       0,
       false},
      {"Read", [] { return qlUSB_Read(readBytes, 10); }, "FT_Read", true, {10}, 4, true},
      {"Write", [] { return qlUSB_Write(writeBytes, 10); }, "FT_Write", true, {10}, 0, false},
      {"PurgeRX", [] { return qlUSB_PurgeRX(); }, "FT_Purge", true, {1}, 0, false},
      {"PurgeTX", [] { return qlUSB_PurgeTX(); }, "FT_Purge", true, {2}, 0, false},
      {"ResetDevice", [] { return qlUSB_ResetDevice(); }, "FT_ResetDevice", true, {}, 0, false},
      {"GetQueueStatus",
       [] { return qlUSB_GetQueueStatus(); },
       "FT_GetQueueStatus",
       true,
       {},
       4,
       true},
      {"GetStatus",
       [] {
         uint32_t rx = 0, tx = 0;
         return qlUSB_GetStatus(&rx, &tx);
       },
       "FT_GetStatus",
       true,
       {},
       0,
       false},
      {"SetBitMode",
       [] { return qlUSB_SetBitMode(0x7F, 0x20); },
       "FT_SetBitMode",
       true,
       {0x7F, 0x20},
       0,
       false},
      {"GetBitMode",
       [] {
         uint8_t pins = 0;
         return qlUSB_GetBitMode(&pins);
       },
       "FT_GetBitMode",
       true,
       {},
       0,
       false},
      {"SetLatencyTimer",
       [] { return qlUSB_SetLatencyTimer(9); },
       "FT_SetLatencyTimer",
       true,
       {9},
       0,
       false},
      {"GetLatencyTimer",
       [] {
         uint8_t latency = 0;
         return qlUSB_GetLatencyTimer(&latency);
       },
       "FT_GetLatencyTimer",
       true,
       {},
       0,
       false},
      {"SetUSBParameters",
       [] { return qlUSB_SetUSBParameters(4096, 512); },
       "FT_SetUSBParameters",
       true,
       {4096, 512},
       0,
       false},
      {"Open", [] { return qlUSB_Open(); }, "FT_Open", false, {0}, 0, false},
  };
}

TEST_F(UsbPassThrough, EachCallMakesExactlyItsOneDriverCallWithTheCallersValues) {
  for (const Case& c : Cases()) {
    SetUp();
    D().Remove("FT_SetEventNotification");  // the open's registration is not a pass-through call
    D().Push({0xA1, 0xA2, 0xA3, 0xA4});
    // The open alone: with a device held it also closes that one (tested below).
    if (std::string(c.entry) == "FT_Open") seam::DeviceHandle() = nullptr;
    EXPECT_EQ(c.call(), c.result) << c.label;
    ASSERT_EQ(D().calls.size(), 1u) << c.label;
    EXPECT_TRUE(vclock::Sleeps.empty()) << c.label;  // nothing around the call, the open included
    const fake::Call& call = D().calls[0];
    EXPECT_EQ(call.name, c.entry) << c.label;
    if (c.usesHandle) {
      EXPECT_EQ(call.handle, held) << c.label;
    }
    ASSERT_GE(call.args.size(), c.args.size()) << c.label;
    for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(call.args[i], c.args[i]) << c.label;
  }
}

TEST_F(UsbPassThrough, ListingFlagsAndTextsComeFromTheDriversOwnList) {
  EXPECT_EQ(qlUSB_ListDevices(), 2);
  EXPECT_EQ(D().calls[0].args[1], 0x80000000u);
  // Index 1 is no adapter; it is read all the same.
  EXPECT_EQ(qlUSB_GetSerial(1, text), 0);
  EXPECT_STREQ(text, "FT77AB12");
  EXPECT_EQ(qlUSB_GetDesc(1, text), 0);
  EXPECT_STREQ(text, "Other device");
  EXPECT_EQ(qlUSB_GetSerial(2, text), 2);  // the driver's FT_DEVICE_NOT_FOUND, passed on
}

// The arguments of the last listing call, as the driver saw them.
const void* listedSecond;
FtStatus(QL_FTAPI* fakeList)(void*, void*, uint32_t);
FtStatus QL_FTAPI WatchingList(void* a1, void* a2, uint32_t flags) {
  listedSecond = a2;
  return fakeList(a1, a2, flags);
}

TEST_F(UsbPassThrough, CountListingHandsTheDriverNoSecondArgumentAndByIndexTheCallersBuffer) {
  fakeList = seam::Usb().ListDevices;
  seam::Usb().ListDevices = WatchingList;
  listedSecond = text;
  EXPECT_EQ(qlUSB_ListDevices(), 2);
  EXPECT_EQ(listedSecond, nullptr);
  EXPECT_EQ(qlUSB_GetDesc(0, text), 0);
  EXPECT_EQ(listedSecond, text);
  EXPECT_STREQ(text, "QL380 USB-CAN INTERFACE");
}

TEST_F(UsbPassThrough, OutputsCarryTheDriversValues) {
  D().Push({1, 2, 3});
  D().txCount = 5;
  D().pins = 0xA5;
  D().latency = 16;
  uint32_t rx = 0, tx = 0;
  uint8_t pins = 0, latency = 0;
  EXPECT_EQ(qlUSB_GetStatus(&rx, &tx), 0);
  EXPECT_EQ(rx, 3u);
  EXPECT_EQ(tx, 5u);
  EXPECT_EQ(qlUSB_GetBitMode(&pins), 0);
  EXPECT_EQ(pins, 0xA5);
  EXPECT_EQ(qlUSB_GetLatencyTimer(&latency), 0);
  EXPECT_EQ(latency, 16);
  EXPECT_EQ(qlUSB_GetQueueStatus(), 3);
}

TEST_F(UsbPassThrough, WriteReturnsTheStatusAndReadTheCount) {
  D().Short("FT_Write", 3);  // the driver takes 3 of 10: still its status, not a count
  EXPECT_EQ(qlUSB_Write(writeBytes, 10), 0);
  EXPECT_EQ(D().writes.at(0), std::vector<uint8_t>(writeBytes, writeBytes + 3));
  EXPECT_EQ(D().writes.size(), 1u) << "a raw write is not completed";

  D().Push({0x11, 0x22, 0x33, 0x44});
  uint8_t buffer[10] = {};
  EXPECT_EQ(qlUSB_Read(buffer, 10), 4);  // the read ended at its time-out with 4
  EXPECT_EQ(buffer[0], 0x11);
  EXPECT_EQ(buffer[3], 0x44);
}

TEST_F(UsbPassThrough, DriverFailuresArePassedOnAndCountCallsGiveMinusOne) {
  for (const Case& c : Cases()) {
    SetUp();
    D().Remove("FT_SetEventNotification");  // the open's registration is not a pass-through call
    D().Push({0xA1, 0xA2, 0xA3, 0xA4});
    D().Fail(c.entry, 4);
    EXPECT_EQ(c.call(), c.returnsCount ? -1 : 4) << c.label;
  }
}

TEST_F(UsbPassThrough, MissingEntryPointFailsWithoutCallingThrough) {
  for (const Case& c : Cases()) {
    SetUp();
    D().Remove(c.entry);
    EXPECT_EQ(c.call(), c.returnsCount ? -1 : 17) << c.label;
    EXPECT_TRUE(D().calls.empty()) << c.label;
  }
}

TEST_F(UsbPassThrough, NullPointersFailWithNoDeviceIo) {
  uint32_t word = 0;
  const struct {
    const char* label;
    std::function<int32_t()> call;
    int32_t result;
  } cases[] = {
      {"GetSerial", [] { return qlUSB_GetSerial(0, nullptr); }, 6},
      {"GetDesc", [] { return qlUSB_GetDesc(0, nullptr); }, 6},
      {"Read", [] { return qlUSB_Read(nullptr, 4); }, -1},
      {"Write", [] { return qlUSB_Write(nullptr, 4); }, 6},
      {"GetStatus rx", [&] { return qlUSB_GetStatus(nullptr, &word); }, 6},
      {"GetStatus tx", [&] { return qlUSB_GetStatus(&word, nullptr); }, 6},
      {"GetBitMode", [] { return qlUSB_GetBitMode(nullptr); }, 6},
      {"GetLatencyTimer", [] { return qlUSB_GetLatencyTimer(nullptr); }, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.result) << c.label;
    EXPECT_TRUE(D().calls.empty()) << c.label;
  }
}

// One close per open: the device held before is closed once the new open succeeded, never
// before it and never after a refused open.
TEST_F(UsbPassThrough, OpenTakesIndexZeroAndClosesTheDeviceHeldBeforeOnlyOnceItSucceeded) {
  seam::DeviceHandle() = nullptr;
  D().openHandle = fake::FakeHandle(8);
  EXPECT_EQ(qlUSB_Open(), 0);
  EXPECT_EQ(D().Count("FT_Close"), 0);  // nothing was held
  EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(8));

  D().openHandle = fake::FakeHandle(9);
  D().failedOpenClearsHandle = true;  // a driver that writes 0 into the handle it was given
  D().Fail("FT_Open", 3);
  EXPECT_EQ(qlUSB_Open(), 3);
  EXPECT_EQ(D().Count("FT_Close"), 0);
  EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(8));

  D().calls.clear();
  EXPECT_EQ(qlUSB_Open(), 0);
  EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(9));
  ASSERT_EQ(D().calls.size(), 3u);
  EXPECT_EQ(D().calls[0].name, "FT_Open");
  EXPECT_EQ(D().calls[1].name, "FT_Close");
  EXPECT_EQ(D().calls[1].handle, fake::FakeHandle(8));
  EXPECT_EQ(D().calls[2].name, "FT_SetEventNotification");
  EXPECT_EQ(D().calls[2].handle, fake::FakeHandle(9));
}

// A received CAN frame as the adapter sends it: type 0x31, sub-code, spare, id, dlc, data, stamp.
std::vector<uint8_t> CanFrame() {
  return {0x31, 0, 0, 0, 0, 0x01, 0x23, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9};
}

TEST_F(UsbPassThrough, BytesReadOrPurgedNeverReachTheRingOrTheResponseSlot) {
  D().PushFrame(CanFrame());
  D().PushFrame({0x33, 0xA2, 0x01, 0x02});  // a firmware-version answer
  const auto queued = static_cast<uint32_t>(D().rx.size());
  uint8_t buffer[64] = {};
  EXPECT_EQ(qlUSB_Read(buffer, queued), static_cast<int32_t>(queued));
  EXPECT_EQ(buffer[0], 0x61);
  EXPECT_EQ(buffer[3], 0x31);
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(RxPending(), 0u);
  EXPECT_EQ(seam::ResponseLength(), 0);

  D().PushFrame(CanFrame());
  EXPECT_EQ(qlUSB_PurgeRX(), 0);
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(RxPending(), 0u);
}

TEST_F(UsbPassThrough, NoCallTouchesTheRing) {
  // ResetDevice above all: unlike the CAN family's reset it leaves received frames alone.
  for (const Case& c : Cases()) {
    SetUp();
    seam::RxWriteIndex() = 12;
    seam::RxReadIndex() = 5;
    c.call();
    EXPECT_EQ(seam::RxWriteIndex(), 12) << c.label;
    EXPECT_EQ(seam::RxReadIndex(), 5) << c.label;
  }
}

}  // namespace
