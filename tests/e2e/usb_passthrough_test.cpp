// The direct USB calls through the built library and the simulated driver.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qlcan.h"
#include "qlsim.h"
#include "support/sim_view.h"

namespace {

using simview::Chip;
using simview::Log;

using Bytes = std::vector<uint8_t>;

// Each test starts with two devices: the adapter at index 0, held open, and a device at index 1
// that is not an adapter. The log is cleared last, so the calls made by the open do not count in
// the tests.
class UsbPassThroughE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    qlsim_reset();
    ASSERT_EQ(qlsim_attach("FT77AB12", "Other device"), 1);
    ASSERT_EQ(qlUSB_Open(), 0);
    qlsim_clear_log();
  }
};

// Kept at namespace scope so that the lambdas without captures in the table below can write to it.
// Each text call overwrites the previous result.
char text[64];

TEST_F(UsbPassThroughE2e, EachCallIsExactlyOneDriverCallWithTheCallersValuesInOrder) {
  const Bytes raw = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0};
  // Each row gives a library call, the single driver entry it must reach, the integer arguments
  // expected there and the library's own return value. For the read and the queue query the
  // expected 0 is a count, since nothing has been queued.
  const struct {
    const char* label;
    std::function<int32_t()> call;
    const char* entry;
    std::vector<uint64_t> args;  // leading integer arguments; ListDevices' first is skipped
    int32_t result;
  } cases[] = {
      {"ListDevices", [] { return qlUSB_ListDevices(); }, "FT_ListDevices", {0x80000000}, 2},
      {"GetSerial", [] { return qlUSB_GetSerial(1, text); }, "FT_ListDevices", {1, 0x40000001}, 0},
      {"GetDesc", [] { return qlUSB_GetDesc(1, text); }, "FT_ListDevices", {1, 0x40000002}, 0},
      {"Write", [&] { return qlUSB_Write(raw.data(), 10); }, "FT_Write", {10}, 0},
      {"Read",
       [] {
         uint8_t buffer[16];
         return qlUSB_Read(buffer, 16);
       },
       "FT_Read",
       {16},
       0},
      {"PurgeRX", [] { return qlUSB_PurgeRX(); }, "FT_Purge", {1}, 0},
      {"PurgeTX", [] { return qlUSB_PurgeTX(); }, "FT_Purge", {2}, 0},
      {"ResetDevice", [] { return qlUSB_ResetDevice(); }, "FT_ResetDevice", {}, 0},
      {"GetQueueStatus", [] { return qlUSB_GetQueueStatus(); }, "FT_GetQueueStatus", {}, 0},
      {"GetStatus",
       [] {
         uint32_t rx, tx;
         return qlUSB_GetStatus(&rx, &tx);
       },
       "FT_GetStatus",
       {},
       0},
      {"SetBitMode", [] { return qlUSB_SetBitMode(0x0F, 0x01); }, "FT_SetBitMode", {0x0F, 0x01}, 0},
      {"GetBitMode",
       [] {
         uint8_t pins;
         return qlUSB_GetBitMode(&pins);
       },
       "FT_GetBitMode",
       {},
       0},
      {"SetLatencyTimer", [] { return qlUSB_SetLatencyTimer(5); }, "FT_SetLatencyTimer", {5}, 0},
      {"GetLatencyTimer",
       [] {
         uint8_t ms;
         return qlUSB_GetLatencyTimer(&ms);
       },
       "FT_GetLatencyTimer",
       {},
       0},
      {"SetUSBParameters",
       [] { return qlUSB_SetUSBParameters(8192, 512); },
       "FT_SetUSBParameters",
       {8192, 512},
       0},
  };
  // Takes the handle of the first row that passes one, the write; each later row must pass the
  // same. Zero means none has been seen yet.
  uint64_t handle = 0;
  for (const auto& c : cases) {
    qlsim_clear_log();
    EXPECT_EQ(c.call(), c.result) << c.label;
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u) << c.label;
    EXPECT_EQ(std::string(log[0].name), c.entry) << c.label;
    // The counting form of FT_ListDevices logs the address of a result variable first, which
    // cannot be predicted, so comparison starts at the second argument. GetSerial and GetDesc use
    // the same entry but pass an index there, which is checked.
    const size_t skip = std::string(c.label) == "ListDevices" ? 1 : 0;
    for (size_t i = 0; i < c.args.size(); ++i)
      EXPECT_EQ(log[0].args[skip + i], c.args[i]) << c.label << " argument " << i;
    // Listing calls work without an open device, so they carry no handle to compare.
    if (std::string(c.entry) != "FT_ListDevices") {
      if (handle == 0) handle = log[0].handle;
      EXPECT_EQ(log[0].handle, handle) << c.label << ": the held handle";
    }
  }
  // Makes sure the handle comparison was not made between zeros.
  EXPECT_NE(handle, 0u);
}

TEST_F(UsbPassThroughE2e, ValuesReachTheChipAndComeBack) {
  EXPECT_EQ(qlUSB_SetBitMode(0x0F, 0x01), 0);
  EXPECT_EQ(qlUSB_SetUSBParameters(8192, 512), 0);
  EXPECT_EQ(qlUSB_SetLatencyTimer(5), 0);
  // A copy of the chip's state, taken after the three setters, so it must show their values.
  const qlsim_chip chip = Chip();
  EXPECT_EQ(chip.bitMask, 0x0F);
  EXPECT_EQ(chip.bitMode, 0x01);
  EXPECT_EQ(chip.usbIn, 8192u);
  EXPECT_EQ(chip.usbOut, 512u);
  EXPECT_EQ(chip.latency, 5);
  uint8_t latency = 0, pins = 0;
  EXPECT_EQ(qlUSB_GetLatencyTimer(&latency), 0);
  EXPECT_EQ(latency, 5);
  EXPECT_EQ(qlUSB_GetBitMode(&pins), 0);
  EXPECT_EQ(pins, Chip().pins);

  const uint8_t raw[] = {1, 2, 3};
  // Three raw bytes with no framing: the queue query and the status call must both count them as
  // they are.
  ASSERT_EQ(qlsim_push_rx(0, raw, 3), 0);
  EXPECT_EQ(qlUSB_GetQueueStatus(), 3);
  uint32_t rx = 0, tx = 99;
  EXPECT_EQ(qlUSB_GetStatus(&rx, &tx), 0);
  EXPECT_EQ(rx, 3u);

  EXPECT_EQ(qlUSB_GetSerial(1, text), 0);
  EXPECT_STREQ(text, "FT77AB12");  // not an adapter, read all the same
  EXPECT_EQ(qlUSB_GetDesc(1, text), 0);
  EXPECT_STREQ(text, "Other device");
  // The devices have indexes 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(qlUSB_GetSerial(2, text), 2);  // FT_DEVICE_NOT_FOUND, passed on
}

TEST_F(UsbPassThroughE2e, ListingCountsEveryDeviceNotOnlyAdapters) {
  EXPECT_EQ(qlUSB_ListDevices(), 2);
  // Device 1 drops out of this count because its description is not the adapter's.
  EXPECT_EQ(qlCAN_ListDevices(), 1);
}

TEST_F(UsbPassThroughE2e, WriteGivesTheStatusAndReadTheCount) {
  const Bytes raw = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0};
  EXPECT_EQ(qlUSB_Write(raw.data(), 10), 0);
  Bytes written(10);
  EXPECT_EQ(qlsim_write_get(0, 0, written.data(), 10), 10u);
  EXPECT_EQ(written, raw);

  // Lets the next write take only 4 of its 10 bytes. The result is still 0, so a caller cannot
  // learn of a short write from it.
  qlsim_short("FT_Write", 4, 1);
  EXPECT_EQ(qlUSB_Write(raw.data(), 10), 0);  // 4 taken: still the status

  const uint8_t four[] = {0xA1, 0xA2, 0xA3, 0xA4};
  ASSERT_EQ(qlsim_push_rx(0, four, 4), 0);
  uint8_t buffer[10] = {};
  // Asks for 10 bytes with 4 queued and gets 4 back: the result is the count, not a status.
  EXPECT_EQ(qlUSB_Read(buffer, 10), 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(four, four + 4));
}

// Calls that return a count cannot pass on status 4, because it would look like a count of 4, so
// they give -1. Calls that return a status hand it on unchanged.
TEST_F(UsbPassThroughE2e, FailedDriverCallsPassTheirStatusAndCountsGiveMinusOne) {
  uint8_t buffer[4];
  const struct {
    const char* entry;
    std::function<int32_t()> call;
    int32_t result;
  } cases[] = {
      {"FT_ListDevices", [] { return qlUSB_ListDevices(); }, -1},
      {"FT_GetQueueStatus", [] { return qlUSB_GetQueueStatus(); }, -1},
      {"FT_Read", [&] { return qlUSB_Read(buffer, 4); }, -1},
      {"FT_Write", [&] { return qlUSB_Write(buffer, 4); }, 4},
      {"FT_Purge", [] { return qlUSB_PurgeRX(); }, 4},
      {"FT_SetBitMode", [] { return qlUSB_SetBitMode(0, 0); }, 4},
  };
  for (const auto& c : cases) {
    // One failure per row, used up by that row's call, so it cannot spill over into the next.
    qlsim_fail(c.entry, 4, 1);
    EXPECT_EQ(c.call(), c.result) << c.entry;
  }
}

TEST_F(UsbPassThroughE2e, OpenTakesIndexZeroAndClosesTheHeldDeviceOnlyOnceItSucceeded) {
  // Device 0 is open already: the exclusive open is refused and the held handle keeps working.
  EXPECT_EQ(qlUSB_Open(), 3);
  // The old handle must not be closed before the new open has succeeded, or a refused open would
  // leave the caller with no device.
  EXPECT_EQ(qlsim_call_count("FT_Close"), 0u);
  EXPECT_EQ(Log().at(0).args[0], 0u);
  const uint8_t raw[] = {7, 7};
  // Queued on device 0 and counted through the held handle, which shows it still works. Nothing
  // reads these two bytes, and the last check of this test relies on them.
  ASSERT_EQ(qlsim_push_rx(0, raw, 2), 0);
  EXPECT_EQ(qlUSB_GetQueueStatus(), 2);

  // Index 0 is opened whatever device it is.
  EXPECT_EQ(qlUSB_Close(), 0);
  // Neither text now matches an adapter, so a successful open shows that qlUSB_Open does not look
  // at them.
  ASSERT_EQ(qlsim_set_texts(0, "XX000009", "Not an adapter"), 0);
  EXPECT_EQ(qlUSB_Open(), 0);
  EXPECT_EQ(Chip(0).open, 1);
  EXPECT_EQ(Chip(1).open, 0);

  // With device 1 held, a good open of index 0 closes it after the open: one close per open, so
  // device 1 can be opened again.
  ASSERT_EQ(qlCAN_SerialOpen("FT77AB12"), 0);
  // Opening by serial has moved the library from device 0 to device 1 and closed the former.
  ASSERT_EQ(Chip(0).open, 0);
  ASSERT_EQ(Chip(1).open, 1);
  qlsim_clear_log();
  EXPECT_EQ(qlUSB_Open(), 0);
  EXPECT_EQ(Chip(0).open, 1);
  EXPECT_EQ(Chip(1).open, 0);
  const auto log = Log();
  ASSERT_GE(log.size(), 2u);
  // The open must come first and the close second, so that a failing open would leave device 1
  // held.
  EXPECT_STREQ(log[0].name, "FT_Open");
  EXPECT_STREQ(log[1].name, "FT_Close");
  EXPECT_EQ(log[1].status, 0u);
  // The two bytes pushed earlier are still in device 0's queue; device 1 never received any.
  EXPECT_EQ(qlUSB_GetQueueStatus(), 2);  // the held handle is device 0's
}

// A received CAN frame, the way the firmware sends it.
void InjectFrame(uint32_t id) {
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(qlsim_inject_can(0, id, 8, data, 100), 0);
}

TEST_F(UsbPassThroughE2e, BytesReadOrPurgedNeverReachTheRing) {
  uint32_t id, stamp;
  uint8_t dlc, data[8];
  InjectFrame(0x123);
  // The size of the whole encoded frame, so the read below drains it completely.
  const auto queued = static_cast<uint32_t>(qlUSB_GetQueueStatus());
  ASSERT_GT(queued, 0u);
  Bytes taken(queued);
  EXPECT_EQ(qlUSB_Read(taken.data(), queued), static_cast<int32_t>(queued));
  // The sync byte that starts a link frame, so the caller gets the raw stream and not a decoded
  // frame.
  EXPECT_EQ(taken[0], 0x61);
  // The result 1 means there was no frame to hand out: the raw read took the bytes before the CAN
  // side could decode them.
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 1);

  InjectFrame(0x124);
  EXPECT_EQ(qlUSB_PurgeRX(), 0);
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 1);

  InjectFrame(0x125);  // the CAN side itself still receives
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  // The first frame received is the third one injected, so neither 0x123 nor 0x124 was kept
  // anywhere.
  EXPECT_EQ(id, 0x125u);
}

TEST_F(UsbPassThroughE2e, ResetDeviceResetsTheChipButKeepsReceivedFrames) {
  uint32_t id, stamp;
  uint8_t dlc, data[8];
  for (uint32_t n = 0; n < 3; ++n) InjectFrame(0x200 + n);
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);  // takes all three in, hands out one
  ASSERT_EQ(qlCAN_Recv_Status(), 2);
  // Taken just before the call and compared as a difference, so resets made earlier do not matter.
  const uint32_t resets = Chip().resets;
  EXPECT_EQ(qlUSB_ResetDevice(), 0);
  EXPECT_EQ(Chip().resets, resets + 1);
  EXPECT_EQ(qlCAN_Recv_Status(), 2);
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  // 0x200 was handed out before the reset, so 0x201 must be next: the remaining frames survive in
  // order.
  EXPECT_EQ(id, 0x201u);
}

}  // namespace
